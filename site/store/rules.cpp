// The saved rule set, as the owner wrote it.
#include "site/store/sqlite_store.h"

namespace sorvel::site {
namespace {

constexpr const char* kRules = "rules";

}  // namespace

Result<std::string> SqliteStore::rules() { return setting(kRules); }
MaybeError SqliteStore::setRules(const std::string& json) { return setSetting(kRules, json); }

}  // namespace sorvel::site
