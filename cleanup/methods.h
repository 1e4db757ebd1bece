// The method and tier values that change how a category is measured or
// cleaned; any other value makes an ordinary category. Compared exactly.
#pragma once

namespace sorvel {

inline constexpr const char* kMethodPowercfg = "powercfg";
inline constexpr const char* kMethodRecycleBin = "recyclebin";
inline constexpr const char* kMethodWindowsOld = "windows-old";
inline constexpr const char* kMethodDism = "dism";

inline constexpr const char* kTierSafe = "safe";
inline constexpr const char* kTierAdvanced = "advanced";

}  // namespace sorvel
