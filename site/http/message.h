// One request and its answer as the site's handlers see them, whatever
// carried them: the connection layer fills a Request from the bytes read
// and writes the Response back.
#pragma once

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel::site::http {

// Header names in any letter case, as HTTP has them.
struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, NoCase>;
using Params = std::multimap<std::string, std::string>;

struct Request {
    std::string method;  // "GET", "POST" ("HEAD" is served as "GET")
    std::string path;    // percent-decoded, without the query
    Headers headers;
    // The query's fields, then those of an url-encoded or multipart body.
    Params params;
    std::string body;
    std::string remote_addr;
    std::smatch matches;  // of the route's pattern on `path`

    bool has_header(const std::string& name) const { return headers.count(name) != 0; }
    std::string get_header_value(const std::string& name) const;
    bool has_param(const std::string& name) const { return params.count(name) != 0; }
    std::string get_param_value(const std::string& name) const;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // A large body shared with others instead of copied into `body`.
    std::shared_ptr<const std::string> shared;

    void set_header(const std::string& name, const std::string& value);
    std::string get_header_value(const std::string& name) const;
    void set_content(std::string text, const std::string& contentType);
    void set_content(const char* data, std::size_t size, const std::string& contentType);
    void set_shared_content(std::shared_ptr<const std::string> bytes, const std::string& contentType);
    void set_redirect(const std::string& to, int status);
    std::size_t bodySize() const { return shared ? shared->size() : body.size(); }
};

// %XX and, in forms (plus = true), '+' as a space; a malformed escape is
// kept as written.
std::string percentDecode(std::string_view text, bool plus);
// A query field's value with everything but letters, digits and -._~ as %XX.
std::string percentEncode(std::string_view text);
// "a=1&b=2" into fields.
void parseQuery(std::string_view text, Params& into);
// The text fields of a multipart/form-data body; false when it is malformed.
bool parseMultipart(std::string_view contentType, std::string_view body, Params& into);

}  // namespace sorvel::site::http
