// printf-style formatting with one addition, "%v": a value in its plain form
// (an error as its text, a list as "[a b c]", a boolean as true or false).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/printf.h>

#include "platform/error.h"

namespace sorvel {

// Bytes as lower-case hexadecimal, two digits each: keys and secrets that
// must travel as letters and digits.
std::string hexOf(std::string_view bytes);
// The bytes that hexOf wrote; nothing for text it could not have written.
std::optional<std::string> bytesOfHex(std::string_view hex);

namespace detail {

std::string withPlainVerbs(std::string_view format);
std::string listText(const std::vector<std::string>& items);

template <class T>
decltype(auto) plainValue(const T& v) {
    if constexpr (std::is_same_v<T, Error>) return std::string(v.text());
    else if constexpr (std::is_same_v<T, MaybeError>) return v ? v->text() : std::string("<nil>");
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return listText(v);
    else return (v);
}

}  // namespace detail

// Throws fmt::format_error only for a format that does not fit its arguments,
// which is a programming error; the log catches even that.
template <class... A>
std::string formatf(std::string_view format, const A&... args) {
    return fmt::sprintf(detail::withPlainVerbs(format), detail::plainValue(args)...);
}

}  // namespace sorvel
