#include "site/rule_set.h"

#include <cctype>
#include <map>

#include <fmt/format.h>

#include "cleanup/methods.h"
#include "cleanup/records.h"
#include "core/json_record.h"
#include "site/embedded.h"

namespace sorvel::site {
namespace {

// Cleaned only when the job names a backup folder: the agent treats every
// tier other than safe and advanced that way.
constexpr const char* kTierBackup = "backup";

// "rule 3 ("temp")", as the owner finds it in the editor.
std::string ruleName(std::size_t index, std::string_view id) {
    if (id.empty()) return fmt::format("rule {}", index + 1);
    return fmt::format("rule {} (\"{}\")", index + 1, id);
}

// The member of an object whose key matches, as the decoder would find it.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (json::keyMatches(key, it.key())) return &*it;
    return nullptr;
}

// A decoding error, with the rule it is in when one can be told.
Error typeErrorIn(const json::Value& doc, const Error& whole) {
    const json::Value* system = member(doc, "system");
    if (!system || !system->is_array()) return whole;
    for (std::size_t i = 0; i < system->size(); ++i) {
        const json::Value& raw = (*system)[i];
        Rule rule;
        if (auto err = json::fromValue(raw, rule, false, "")) {
            const json::Value* id = member(raw, "id");
            const std::string shown = id && id->is_string() ? id->get<std::string>() : "";
            return Error::plain(fmt::format("{}: {}", ruleName(i, shown), err->text()));
        }
    }
    return whole;
}

MaybeError checkEntries(const std::vector<std::string>& entries, const std::string& where) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].empty()) return Error::plain(fmt::format("{}: entry {} is empty", where, i + 1));
        // The agent cuts an entry at a NUL: it would name another place.
        if (entries[i].find('\0') != std::string::npos)
            return Error::plain(fmt::format("{}: entry {} holds a NUL character", where, i + 1));
    }
    return {};
}

bool needsPaths(const std::string& method) {
    return method.empty() || method == kMethodWindowsOld;
}

MaybeError checkRule(const Rule& rule, const std::string& name) {
    if (!knownTier(rule.tier))
        return Error::plain(fmt::format("{}: \"tier\" must be \"{}\", \"{}\" or \"{}\", not \"{}\"", name, kTierSafe,
                                        kTierBackup, kTierAdvanced, rule.tier));
    if (!knownMethod(rule.method))
        return Error::plain(fmt::format("{}: \"method\" must be empty, \"{}\", \"{}\", \"{}\" or \"{}\", not \"{}\"",
                                        name, kMethodPowercfg, kMethodRecycleBin, kMethodWindowsOld, kMethodDism,
                                        rule.method));
    if (needsPaths(rule.method) && rule.paths.empty())
        return Error::plain(fmt::format("{}: \"paths\" needs at least one folder", name));
    if (auto e = checkEntries(rule.paths, name + ": \"paths\"")) return e;
    if (!(rule.minAgeDays >= 0)) return Error::plain(fmt::format("{}: \"minAgeDays\" cannot be negative", name));
    return {};
}

}  // namespace

bool knownTier(std::string_view tier) { return tier == kTierSafe || tier == kTierBackup || tier == kTierAdvanced; }

bool knownMethod(std::string_view method) {
    return method.empty() || method == kMethodPowercfg || method == kMethodRecycleBin ||
           method == kMethodWindowsOld || method == kMethodDism;
}

MaybeError checkRuleSet(std::string_view text) {
    if (text.size() > kMaxRulesBytes)
        return Error::plain(fmt::format("A rule set holds at most {} KiB; this one has {} KiB. Nothing was saved.",
                                        kMaxRulesBytes / 1024, (text.size() + 1023) / 1024));
    auto doc = json::parse(text);
    if (!doc) return doc.error();
    if (!doc->is_object()) return Error::plain("A rule set is a JSON object with \"version\", \"neverTouch\" and \"system\".");
    Rules rules;
    if (auto err = json::fromValue(*doc, rules, false, "")) return typeErrorIn(*doc, *err);
    if (rules.system.empty()) return Error::plain("\"system\" needs at least one rule");
    if (auto e = checkEntries(rules.neverTouch, "\"neverTouch\"")) return e;
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < rules.system.size(); ++i) {
        const Rule& rule = rules.system[i];
        const std::string name = ruleName(i, rule.id);
        if (rule.id.empty()) return Error::plain(fmt::format("{}: \"id\" is empty", name));
        if (auto [at, fresh] = seen.emplace(rule.id, i); !fresh)
            return Error::plain(fmt::format("{}: the id is used by {} already", name, ruleName(at->second, rule.id)));
        if (auto e = checkRule(rule, name)) return e;
    }
    return {};
}

std::string_view defaultRuleSet() { return embedded("default_rules.json"); }

Result<std::string> currentRuleSet(Store& store) {
    auto saved = store.rules();
    if (!saved) return saved.error();
    if (saved->empty()) return std::string(defaultRuleSet());
    return *saved;
}

namespace {

bool drivePath(std::string_view p) {
    return (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') ||
           p.starts_with("\\\\");
}

// Whether a rule path is written for the other system. A path that begins
// with a placeholder may serve either.
bool foreignPath(std::string_view path, std::string_view system) {
    if (system == "windows") return path.starts_with("/");
    if (system == "linux") return drivePath(path);
    return false;
}

}  // namespace

std::string ruleSetFor(const std::string& ruleSetJson, std::string_view system) {
    if (system != "windows" && system != "linux") return ruleSetJson;
    auto parsed = json::parse(ruleSetJson);
    if (!parsed || !parsed->is_object()) return ruleSetJson;
    json::Value& rules = *parsed;
    bool changed = false;
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (!json::keyMatches("system", it.key()) || !it.value().is_array()) continue;
        json::Value kept = json::Value::array();
        for (auto& rule : it.value()) {
            bool hadPaths = false, dropRule = false;
            if (rule.is_object()) {
                for (auto field = rule.begin(); field != rule.end(); ++field) {
                    if (!json::keyMatches("paths", field.key()) || !field.value().is_array()) continue;
                    json::Value paths = json::Value::array();
                    for (const auto& p : field.value()) {
                        if (!p.is_string()) continue;
                        hadPaths = true;
                        if (foreignPath(p.get<std::string>(), system)) changed = true;
                        else paths.push_back(p);
                    }
                    dropRule = hadPaths && paths.empty();
                    field.value() = std::move(paths);
                }
            }
            if (!dropRule) kept.push_back(std::move(rule));
        }
        it.value() = std::move(kept);
    }
    return changed ? json::dump(rules) : ruleSetJson;
}

std::string agentSystem(std::string_view userAgent) {
    const auto open = userAgent.rfind('('), close = userAgent.rfind(')');
    if (!userAgent.starts_with("Sorvel-Client/") || open == std::string_view::npos || close != userAgent.size() - 1 ||
        close < open)
        return "";
    return std::string(userAgent.substr(open + 1, close - open - 1));
}

}  // namespace sorvel::site
