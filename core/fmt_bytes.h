// The one formatter of every byte size the agent and the site show or report.
#pragma once

#include <cstdint>
#include <string>

namespace sorvel {

// "0 B", "1023 B", "1.0 KB", "1.5 MB", ..., "1024.0 TB".
std::string fmtBytes(std::int64_t n);

}  // namespace sorvel
