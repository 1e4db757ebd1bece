// The product's name and version, and the settings fixed when it is built.
#pragma once

#include <string_view>

#include "build_config.h"

namespace sorvel {

inline constexpr std::string_view kProductName = "Sorvel";
inline constexpr std::string_view kVersion = "1.3.0";
inline constexpr std::string_view kDefaultServer = build::kDefaultServer;
inline constexpr std::string_view kTokenPrefix = build::kTokenPrefix;

}  // namespace sorvel
