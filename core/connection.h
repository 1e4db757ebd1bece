// The two process-wide connection values. Each read returns a whole copy, so
// a task that reads while another replaces one sees the old or the new value,
// never a mix.
#pragma once

#include <string>

namespace sorvel {

std::string serverURL();
void setServerURL(std::string origin);

std::string accessToken();  // empty while not connected
void setAccessToken(std::string token);

}  // namespace sorvel
