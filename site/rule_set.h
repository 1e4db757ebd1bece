// The rule set the site hands to agents: the default one, and the check
// that every saved rule set passes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "site/store/store.h"

namespace sorvel::site {

// Every agent downloads the rule set at every check.
inline constexpr std::size_t kMaxRulesBytes = 1024 * 1024;

// Tiers and methods that the agent knows; anything else is refused on saving.
bool knownTier(std::string_view tier);
bool knownMethod(std::string_view method);

// Whether JSON text is a rule set that agents can use: at most
// kMaxRulesBytes, the record's types,
// ids unique and not empty, tiers and methods known, paths not empty. The
// error says which rule and what is wrong.
MaybeError checkRuleSet(std::string_view json);

// Useful on Linux and on Windows: caches, temporary files, old logs, crash
// dumps, the recycle bin, and the Windows-only categories.
std::string_view defaultRuleSet();

// The saved rule set, or the default one while none is saved.
Result<std::string> currentRuleSet(Store& store);

// The rule set as an agent on `system` ("windows" or "linux", from its
// User-Agent) uses it: paths written for the other system are left out, and
// so is a category that has none left, so one rule set serves both without
// warnings in every scan. The never-touch list stays whole; an unknown
// system gets the rule set as it is.
std::string ruleSetFor(const std::string& ruleSetJson, std::string_view system);

// "linux" from "Sorvel-Client/1.3.0 (linux)"; empty when there is none.
std::string agentSystem(std::string_view userAgent);

}  // namespace sorvel::site
