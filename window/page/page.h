// The status page, carried inside the program: window/page/status.html,
// turned into bytes at build time.
#pragma once

#include <string_view>

namespace sorvel {

std::string_view statusPage();

}  // namespace sorvel
