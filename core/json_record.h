// JSON records: each record lists its fields once, and one encoder and one
// decoder work from that list.
//
//   struct Config {
//       std::string server, token;
//       static constexpr auto fields() {
//           return std::tuple{json::field("server", &Config::server),
//                             json::field("token", &Config::token)};
//       }
//   };
//
// Encoding is compact, in field order. Decoding matches keys without regard
// to case, ignores unknown keys, reads a missing key or null as zero and
// reports a value of the wrong type (or, leniently, skips just that field).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace sorvel::json {

// Objects keep their keys in insertion order, so records come out in field
// order and tables in the sorted order that `table` gives them.
using Value = nlohmann::ordered_json;

template <class R, class M>
struct Field {
    const char* key;
    M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(const char* key, M R::*member) {
    return {key, member};
}

template <class T>
concept Record = requires { T::fields(); };

// ---------------------------------------------------------------- encoding

template <class T>
Value toValue(const T& v);

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
Value toValue(const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
        return v;
    } else if constexpr (Record<T>) {
        Value out = Value::object();
        std::apply([&](const auto&... f) { ((out[f.key] = toValue(v.*(f.member))), ...); },
                   T::fields());
        return out;
    } else if constexpr (detail::IsVector<T>::value) {
        Value out = Value::array();
        for (const auto& e : v) out.push_back(toValue(e));
        return out;
    } else if constexpr (detail::IsOptional<T>::value) {
        return v ? toValue(*v) : Value(nullptr);
    } else {
        return Value(v);
    }
}

// A table of named values: written with its keys in alphabetical order.
Value table(std::initializer_list<std::pair<std::string, Value>> entries);

// Compact text. Bytes that are not UTF-8 are replaced, never a failure.
std::string dump(const Value& v);

namespace detail {
// The text of toValue(v) written straight out, without building the
// document: a record of a million entries costs its text, not its tree.
template <class T>
void encodeInto(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
        out += dump(v);
    } else if constexpr (Record<T>) {
        out += '{';
        bool first = true;
        std::apply(
            [&](const auto&... f) {
                (([&] {
                     if (!first) out += ',';
                     first = false;
                     out += dump(Value(f.key));
                     out += ':';
                     encodeInto(out, v.*(f.member));
                 }()),
                 ...);
            },
            T::fields());
        out += '}';
    } else if constexpr (IsVector<T>::value) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            encodeInto(out, v[i]);
        }
        out += ']';
    } else if constexpr (IsOptional<T>::value) {
        if (v) encodeInto(out, *v);
        else out += "null";
    } else {
        out += dump(Value(v));
    }
}
}  // namespace detail

template <class T>
std::string encode(const T& v) {
    std::string out;
    detail::encodeInto(out, v);
    return out;
}

// ---------------------------------------------------------------- decoding

Result<Value> parse(std::string_view text);
bool keyMatches(std::string_view fieldKey, std::string_view jsonKey);
Error typeError(std::string_view where, std::string_view wanted, const Value& got);

template <class T>
MaybeError fromValue(const Value& v, T& out, bool lenient, std::string_view where);

namespace detail {

template <class T>
MaybeError decodeRecord(const Value& v, T& out, bool lenient, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_object()) return typeError(where, "an object", v);
    MaybeError first;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        // An exact spelling wins over a case-folded one, as with any field list
        // where two keys differ only in case.
        bool exact = false;
        std::apply([&](const auto&... f) { exact = ((key == f.key) || ...); }, T::fields());
        std::apply(
            [&](const auto&... f) {
                bool done = false;
                auto one = [&](const auto& fld) {
                    if (done) return;
                    if (exact ? key != fld.key : !keyMatches(fld.key, key)) return;
                    done = true;
                    auto& member = out.*(fld.member);
                    if (auto err = fromValue(it.value(), member, lenient, fld.key)) {
                        member = std::remove_reference_t<decltype(member)>{};
                        if (!first) first = err;
                    }
                };
                (one(f), ...);
            },
            T::fields());
        if (first && !lenient) return first;
    }
    return lenient ? MaybeError{} : first;
}

}  // namespace detail

template <class T>
MaybeError fromValue(const Value& v, T& out, bool lenient, std::string_view where) {
    if constexpr (std::is_same_v<T, Value>) {
        out = v;
        return {};
    } else if constexpr (Record<T>) {
        return detail::decodeRecord(v, out, lenient, where);
    } else if constexpr (detail::IsOptional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        if (auto err = fromValue(v, inner, lenient, where)) return err;
        out = std::move(inner);
        return {};
    } else if constexpr (detail::IsVector<T>::value) {
        out.clear();
        if (v.is_null()) return {};
        if (!v.is_array()) return typeError(where, "a list", v);
        for (const auto& e : v) {
            typename T::value_type item{};
            if (auto err = fromValue(e, item, lenient, where)) {
                if (!lenient) return err;
                continue;
            }
            out.push_back(std::move(item));
        }
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (v.is_null()) return out.clear(), MaybeError{};
        if (!v.is_string()) return typeError(where, "a string", v);
        out = v.template get_ref<const std::string&>();
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v.is_null()) return out = false, MaybeError{};
        if (!v.is_boolean()) return typeError(where, "true or false", v);
        out = v.template get<bool>();
        return {};
    } else if constexpr (std::is_floating_point_v<T>) {
        if (v.is_null()) return out = 0, MaybeError{};
        if (!v.is_number()) return typeError(where, "a number", v);
        out = v.template get<T>();
        return {};
    } else if constexpr (std::is_integral_v<T>) {
        if (v.is_null()) return out = 0, MaybeError{};
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            auto n = v.template get<std::int64_t>();
            if (n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max()) {
                out = static_cast<T>(n);
                return {};
            }
        } else if (v.is_number_unsigned()) {
            auto n = v.template get<std::uint64_t>();
            if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                out = static_cast<T>(n);
                return {};
            }
        }
        return typeError(where, "a whole number in range", v);
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

// Strict: the first value of the wrong type fails the whole decode.
template <class T>
MaybeError decode(std::string_view text, T& out) {
    auto parsed = parse(text);
    if (!parsed) return parsed.error();
    return fromValue(*parsed, out, false, "");
}

// Lenient: fields of the wrong type stay zero, the others are still taken.
template <class T>
MaybeError decodeLenient(std::string_view text, T& out) {
    auto parsed = parse(text);
    if (!parsed) return parsed.error();
    return fromValue(*parsed, out, true, "");
}

}  // namespace sorvel::json
