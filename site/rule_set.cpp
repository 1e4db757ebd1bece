// Placeholder until the rule set lands.
#include "site/rule_set.h"
namespace sorvel::site {
bool knownTier(std::string_view) { return false; }
bool knownMethod(std::string_view) { return false; }
MaybeError checkRuleSet(std::string_view) { return Error::plain("not yet"); }
std::string_view defaultRuleSet() { return "{}"; }
Result<std::string> currentRuleSet(Store& store) { return store.rules(); }
}  // namespace sorvel::site
