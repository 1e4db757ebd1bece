// The database's schema, as numbered steps that each run once, in order,
// inside one transaction with the record that they ran.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "site/store/db.h"

namespace sorvel::site {

// The newest schema that this program knows.
int knownSchemaVersion();

inline constexpr std::string_view kForeignTables = "it holds tables of another program, not a sorvel-site database";

// Why a database of a newer schema is refused; `what` names the file or
// the database.
Error newerSchema(const std::string& what, int found);

// The schema a database holds: 0 for an empty one. A database that holds
// tables but no schema record was not made by this program: refused.
Result<int> schemaVersion(sql::Db& db);

// Runs every step that the database lacks. The caller holds the write
// transaction.
MaybeError migrate(sql::Db& db, int from);

}  // namespace sorvel::site
