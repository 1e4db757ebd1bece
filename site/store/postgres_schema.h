// The PostgreSQL database's schema: the same numbered steps as the SQLite
// file's, in PostgreSQL's words, each run once inside one transaction with
// the record that it ran.
#pragma once

#include "platform/error.h"
#include "site/store/postgres_sql.h"

namespace sorvel::site::pg {

// How many steps are written for PostgreSQL (must be every step known).
int stepsWritten();

// The schema the current schema (namespace) holds: 0 when it holds no table;
// another program's tables are refused.
Result<int> schemaVersion(Sql& sql);

// Runs every step that the database lacks. The caller holds the transaction.
MaybeError migrate(Sql& sql, int from);

}  // namespace sorvel::site::pg
