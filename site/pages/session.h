// Who is signed in: the session cookie, and the form token that every POST
// carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "site/store/store.h"

namespace sorvel::site::http {
struct Request;
}

namespace sorvel::site {

inline constexpr std::int64_t kSessionSeconds = 7 * 24 * 3600;

// The signed-in owner of one request.
struct Owner {
    std::string secret;  // the cookie's value; the store knows only its digest
    std::string form;    // formToken(secret), for the pages' forms
};

// The owner behind the request's session cookie; none without a live session.
Result<std::optional<Owner>> ownerOf(Store& store, const http::Request& req, std::int64_t now);

// A new session, and the Set-Cookie value that hands its secret to the browser.
Result<std::string> startSession(Store& store, std::int64_t now, bool https);
// Ends the request's session, and the Set-Cookie value that clears it.
Result<std::string> endSession(Store& store, const Owner& owner, bool https);

// A browser that has signed in before: the digest of its device cookie when
// the store knows it, else empty.
Result<std::string> knownDevice(Store& store, const http::Request& req);
// The Set-Cookie value of a new device cookie, its digest stored; a year long.
Result<std::string> newDevice(Store& store, std::int64_t now, bool https);

// Whether a POST carries its session's form token in the field "form".
bool formTokenMatches(const http::Request& req, const Owner& owner);

// A text field of a POST, url-encoded or multipart; empty when absent.
std::string formValue(const http::Request& req, const std::string& name);
// Every value of a repeated field, such as ticked check boxes, in order.
std::vector<std::string> formValues(const http::Request& req, const std::string& name);

}  // namespace sorvel::site
