// Files carried inside the program (templates, styles, the default rule
// set), by their path under site/.
#pragma once

#include <string_view>

namespace sorvel::site {

// The bytes of "pages/templates/pc.html" and the like; empty when unknown.
std::string_view embedded(std::string_view file);

}  // namespace sorvel::site
