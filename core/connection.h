// The two process-wide connection values. Each read returns a whole copy, so
// a task that reads while another replaces one sees the old or the new value,
// never a mix.
#pragma once

#include <string>

namespace sorvel {

std::string serverURL();
void setServerURL(std::string origin);

// The server's host as a user may be shown it: no scheme, login or path
// ("sorvel.example", "127.0.0.1:8443").
std::string serverHost();

std::string accessToken();  // empty while not connected
void setAccessToken(std::string token);

}  // namespace sorvel
