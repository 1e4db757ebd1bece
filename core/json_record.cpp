#include "core/json_record.h"

#include <algorithm>

namespace sorvel::json {

Value table(std::initializer_list<std::pair<std::string, Value>> entries) {
    std::vector<std::pair<std::string, Value>> sorted(entries);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Value out = Value::object();
    for (auto& [k, v] : sorted) out[k] = std::move(v);
    return out;
}

std::string dump(const Value& v) {
    return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

namespace {

// The reader builds and frees documents recursively, so a hostile answer of a
// few megabytes of "[" would exhaust the stack. Nothing we read nests deeper
// than a handful of levels.
constexpr int kMaxDepth = 256;

bool nestsTooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

Result<Value> parse(std::string_view text) {
    if (nestsTooDeep(text)) return Error::plain("invalid JSON: nested more than " + std::to_string(kMaxDepth) + " levels deep");
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string what = e.what();
        if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
            what.erase(0, close + 2);
        return Error::plain("invalid JSON: " + what);
    }
}

bool keyMatches(std::string_view fieldKey, std::string_view jsonKey) {
    return std::equal(fieldKey.begin(), fieldKey.end(), jsonKey.begin(), jsonKey.end(),
                      [](char a, char b) {
                          auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
                          return lower(a) == lower(b);
                      });
}

Error typeError(std::string_view where, std::string_view wanted, const Value& got) {
    std::string place = where.empty() ? std::string("the document") : "\"" + std::string(where) + "\"";
    std::string kind = got.is_number() ? "a number" : std::string(got.type_name());
    if (got.is_string()) kind = "a string";
    else if (got.is_boolean()) kind = "true or false";
    else if (got.is_object()) kind = "an object";
    else if (got.is_array()) kind = "a list";
    return Error::plain("invalid JSON: " + place + " should be " + std::string(wanted) + ", not " + kind);
}

}  // namespace sorvel::json
