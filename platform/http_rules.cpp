/*
 * Holds the text rules for sending an HTTP request and for following a redirect, without doing any
 * network work or keeping any state between calls. checkHttpRequest is the gate before sending: it
 * joins the URL check with validMethod and validHeader and returns the first error met. For
 * redirects, split cuts an address into views, from which resolveLocation builds the next address
 * and originOf builds a normalized origin that can be compared as a plain string. methodAfter and
 * dropCredentials then adjust the method and the headers for the next request.
 */
#include "platform/http_rules.h"

#include "platform/platform.h"

namespace sorvel::platform::http {

// The views returned point at string literals, so they stay valid for the whole run.
std::string_view standardReason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

// Accepts only bytes 0x20 to 0x7e, so control characters and anything outside ASCII, UTF-8 letters
// included, make the whole phrase unusable.
bool plainReason(std::string_view reason) {
    if (reason.empty()) return false;
    for (unsigned char c : reason)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// Only upper-case ASCII letters pass: "GET" is accepted, "get" and an empty method are not.
bool validMethod(const std::string& method) {
    if (method.empty()) return false;
    for (char c : method)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

bool validHeader(const std::string& name, const std::string& value) {
    if (name.empty()) return false;
    // A name stops at its colon, so a colon, blank, control character or non-ASCII byte inside it
    // would change how the line is read.
    for (unsigned char c : name)
        if (c <= ' ' || c == ':' || c >= 0x7f) return false;
    // Values are held to less than names: blanks, tabs, non-ASCII bytes and an empty value pass,
    // and only CR, LF and NUL are refused.
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// 300 and 304 are also in the 3xx range but are not followed.
bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of "scheme:" at the front, 0 when there is none.
std::size_t schemeLength(std::string_view url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        const char c = url[i];
        if (c == ':') return i > 0 ? i + 1 : 0;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // The first character must be a letter; later ones may also be digits, "+", "-" or ".". A
        // slash ends the search, so the colon in "a/b:c" is not taken for a scheme's.
        if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return 0;
    }
    return 0;
}

// The views point into the text given to split, which must outlive them.
struct Parts {
    std::string_view scheme, authority, path, query;  // scheme without ":", query with "?"
    bool hasAuthority = false;
};

Parts split(std::string_view url) {
    Parts p;
    // The fragment goes first, so that a "?" or "/" behind the "#" cannot be taken for part of the
    // address. Without a "#", find gives npos and substr keeps everything.
    url = url.substr(0, url.find('#'));
    if (const std::size_t s = schemeLength(url)) {
        p.scheme = url.substr(0, s - 1);
        url.remove_prefix(s);
    }
    if (url.starts_with("//")) {
        url.remove_prefix(2);
        const std::size_t end = url.find_first_of("/?");
        p.authority = url.substr(0, end);
        // Kept apart from the text because "//" followed by nothing has an authority that is
        // present but empty.
        p.hasAuthority = true;
        url.remove_prefix(end == std::string_view::npos ? url.size() : end);
    }
    const std::size_t q = url.find('?');
    p.path = url.substr(0, q);
    if (q != std::string_view::npos) p.query = url.substr(q);
    return p;
}

// RFC 3986's removal of "." and ".." segments.
std::string withoutDots(std::string_view path) {
    std::string out;
    while (!path.empty()) {
        if (path.starts_with("../")) path.remove_prefix(3);
        else if (path.starts_with("./")) path.remove_prefix(2);
        else if (path.starts_with("/./")) path.remove_prefix(2);
        else if (path == "/.") path = "/";
        else if (path.starts_with("/../") || path == "/..") {
            // Leaves the slash that begins the next segment, while the last segment already
            // written is cut from out. For "/a/b/../c", out goes from "/a/b" to "/a" and then to
            // "/a/c". With out already empty nothing is cut, so ".." cannot climb above the root.
            path = path.size() == 3 ? std::string_view("/") : path.substr(3);
            const std::size_t slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (path == "." || path == "..") {
            path = {};
        } else {
            // Searching from 1 skips the leading slash, so each segment is moved together with the
            // slash before it and every round shortens path.
            const std::size_t next = path.find('/', 1);
            out.append(path.substr(0, next));
            path.remove_prefix(next == std::string_view::npos ? path.size() : next);
        }
    }
    return out;
}

}  // namespace

std::string originOf(std::string_view url) {
    const Parts p = split(url);
    if (p.scheme.empty() || !p.hasAuthority) return {};
    std::string_view host = p.authority;
    // User name and password are not part of an origin; the last "@" ends them.
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    std::string_view port;
    const std::size_t close = host.rfind(']');
    const std::size_t colon = host.rfind(':');
    // A colon inside brackets belongs to an IPv6 address: "[::1]" has no port, "[::1]:8080" has
    // port 8080.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty()) return {};
    std::string out;
    for (char c : p.scheme) out += lower(c);
    const std::string_view standard = out == "https" ? "443" : out == "http" ? "80" : "";
    out += "://";
    for (char c : host) out += lower(c);
    out += ':';
    out.append(port.empty() ? standard : port);
    return out;
}

std::string resolveLocation(std::string_view base, std::string_view location) {
    const Parts b = split(base);
    if (b.scheme.empty() || !b.hasAuthority) return {};
    // A location with its own scheme replaces the base entirely and is returned without its
    // fragment, its dot segments untouched.
    if (schemeLength(location) > 0) return std::string(location.substr(0, location.find('#')));
    const Parts r = split(location);
    std::string out = std::string(b.scheme) + "://";
    if (r.hasAuthority) return out + std::string(r.authority) + withoutDots(r.path) + std::string(r.query);
    out += b.authority;
    // An empty location names the base again, query included; "?x=1" keeps the base path and
    // replaces only the query.
    if (r.path.empty()) return out + std::string(b.path) + std::string(r.query.empty() ? b.query : r.query);
    if (r.path.starts_with('/')) return out + withoutDots(r.path) + std::string(r.query);
    // Relative to the folder of the path it came from.
    const std::size_t slash = b.path.rfind('/');
    // From "/a/b", the location "c" merges to "/a/c" and "../c" to "/a/../c", which withoutDots
    // turns into "/c". A base without a path counts as "/".
    const std::string merged = (slash == std::string_view::npos ? std::string("/") : std::string(b.path.substr(0, slash + 1))) +
                               std::string(r.path);
    return out + withoutDots(merged) + std::string(r.query);
}

// HEAD survives a 303, since a GET would bring back a body that was not asked for. A PUT becomes
// GET after 303 but stays PUT after 301 or 302.
std::string methodAfter(int status, const std::string& method) {
    if (status == 303 && method != "HEAD") return "GET";
    if ((status == 301 || status == 302) && method == "POST") return "GET";
    return method;
}

void dropCredentials(std::vector<std::pair<std::string, std::string>>& headers) {
    std::erase_if(headers, [](const auto& h) {
        const std::string& n = h.first;
        static constexpr std::string_view kName = "authorization";
        // Equal lengths keep the index below within kName. The comparison ignores case, and every
        // matching entry is erased, duplicates too.
        if (n.size() != kName.size()) return false;
        for (std::size_t i = 0; i < n.size(); ++i)
            if (lower(n[i]) != kName[i]) return false;
        return true;
    });
}

}  // namespace sorvel::platform::http

namespace sorvel::platform {

MaybeError checkHttpRequest(const HttpRequest& request) {
    if (auto err = checkHttpUrl(request.url)) return err;
    if (!http::validMethod(request.method)) return Error::plain("invalid request method \"" + request.method + "\"");
    // The error names the header but leaves out its value, which may be a credential.
    for (const auto& [name, value] : request.headers)
        if (!http::validHeader(name, value)) return Error::plain("invalid request header \"" + name + "\"");
    return {};
}

}  // namespace sorvel::platform
