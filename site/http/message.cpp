/*
 * Looks up and sets the headers and fields of requests and answers, and decodes the forms in which
 * fields arrive: query strings, url-encoded and multipart bodies. Both parsers add to the caller's
 * multimap without clearing it, so fields from several sources collect there; a lookup gives the
 * first of equals, or an empty string for none. An answer's content lives either in body or in
 * shared, and each content setter empties the other.
 */
#include "site/http/message.h"

#include <algorithm>

namespace sorvel::site::http {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string firstOf(const Headers& headers, const std::string& name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// Folds ASCII letters only, so the order of headers does not hang on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Sizes are compared first because std::equal reads as many characters from b as a has.
bool sameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && sameNoCase(text.substr(0, prefix.size()), prefix);
}

// The value of `key=` in a header's parameters, quotes taken off.
std::string parameter(std::string_view header, std::string_view key) {
    std::size_t at = 0;
    while ((at = header.find(';', at)) != std::string_view::npos) {
        ++at;
        while (at < header.size() && header[at] == ' ') ++at;
        // The key must start right after the semicolon and its spaces and be followed by =, so
        // name matches neither filename= nor name2=.
        if (!startsWithNoCase(header.substr(at), key) || header.substr(at + key.size(), 1) != "=") continue;
        std::string_view value = header.substr(at + key.size() + 1);
        if (!value.empty() && value.front() == '"') {
            // For "abc" the closing quote is at 4, so 3 characters are taken; without one, the
            // rest of the header is.
            const std::size_t close = value.find('"', 1);
            return std::string(value.substr(1, close == std::string_view::npos ? value.size() : close - 1));
        }
        return std::string(value.substr(0, value.find(';')));
    }
    return {};
}

}  // namespace

bool NoCase::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

std::string Request::get_header_value(const std::string& name) const { return firstOf(headers, name); }

std::string Request::get_param_value(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

void Response::set_header(const std::string& name, const std::string& value) {
    // The map allows duplicates, so the old value has to go before the new one is added.
    headers.erase(name);
    headers.emplace(name, value);
}

std::string Response::get_header_value(const std::string& name) const { return firstOf(headers, name); }

void Response::set_content(std::string text, const std::string& contentType) {
    body = std::move(text);
    // bodySize prefers shared, so one left from an earlier call would hide the new text.
    shared.reset();
    set_header("Content-Type", contentType);
}

void Response::set_content(const char* data, std::size_t size, const std::string& contentType) {
    set_content(std::string(data, size), contentType);
}

void Response::set_shared_content(std::shared_ptr<const std::string> bytes, const std::string& contentType) {
    body.clear();
    shared = std::move(bytes);
    set_header("Content-Type", contentType);
}

void Response::set_redirect(const std::string& to, int code) {
    status = code;
    set_header("Location", to);
}

std::string percentDecode(std::string_view text, bool plus) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Two characters must follow the %, so 100% or a final %4 stays as written.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // %41 gives 4 * 16 + 1 = 65, the letter A. A decoded character is not looked at
                // again, so %2B stays a plus even in forms.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += plus && c == '+' ? ' ' : c;
    }
    return out;
}

std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 128 up still give table indexes from 0 to 15: 0xE9 becomes %E9.
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

void parseQuery(std::string_view text, Params& into) {
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (pair.empty()) continue;
        // Split before decoding, so an escaped & or = stays part of its name or value. Without an
        // = the value is empty.
        const std::size_t eq = pair.find('=');
        into.emplace(percentDecode(pair.substr(0, eq), true),
                     eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true));
    }
}

bool parseMultipart(std::string_view contentType, std::string_view body, Params& into) {
    const std::string boundary = parameter(contentType, "boundary");
    if (boundary.empty()) return false;
    const std::string dash = "--" + boundary;
    std::size_t at = body.find(dash);
    if (at == std::string_view::npos) return false;
    for (;;) {
        // Each round starts with at on a delimiter; -- after it closes the body, a line break
        // opens another part.
        at += dash.size();
        if (body.substr(at, 2) == "--") return true;
        if (body.substr(at, 2) != "\r\n") return false;
        at += 2;
        const std::size_t headEnd = body.find("\r\n\r\n", at);
        if (headEnd == std::string_view::npos) return false;
        std::string name;
        for (std::string_view head = body.substr(at, headEnd - at); !head.empty();) {
            const std::size_t eol = head.find("\r\n");
            const std::string_view line = head.substr(0, eol);
            head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
            if (startsWithNoCase(line, "Content-Disposition:")) name = parameter(line, "name");
        }
        const std::size_t start = headEnd + 4;
        // The line break before a delimiter belongs to the delimiter, so it is left out of the
        // value, and at then skips its two characters.
        const std::size_t end = body.find("\r\n" + dash, start);
        if (end == std::string_view::npos) return false;
        if (!name.empty()) into.emplace(name, std::string(body.substr(start, end - start)));
        at = end + 2;
    }
}

}  // namespace sorvel::site::http
