// The path functions on which every clean-up decision rests: placeholder
// expansion, the comparison key of a path, the walk roots of a rule path and
// the never-touch guards. None of them writes, logs or fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cleanup/records.h"

namespace sorvel {

// Replaces each of the five placeholders (%USERPROFILE%, %LOCALAPPDATA%,
// %APPDATA%, %TEMP%, %ProgramData%) by its value, read afresh; everything
// else stays as written.
std::string expandVars(std::string_view text);

// The separator of comparison keys, whatever the system's own.
inline constexpr char kKeySeparator = '\\';

// The comparison key of a path: cleaned lexically with "\" as the separator,
// trailing separators removed, lower-cased. Nothing on disk is consulted.
std::string normPath(std::string_view path);

// The walk roots that one rule path stands for: the path itself when it
// exists (file or folder), or the folders that its wildcards match, sorted by
// name at each level. A path that is not absolute once expanded stands for
// nothing: it would depend on the folder the agent happens to start in.
std::vector<std::string> expandRule(const std::string& rulePath);

// The path that a never-touch entry stands for: placeholders expanded, and
// cut at a NUL, so that such an entry protects what lies before it.
std::string neverEntryPath(const std::string& entry);

// Keys of the never-touch entries, in the order of the rule set.
using NeverList = std::vector<std::string>;
NeverList neverList(const Rules& rules);

// The path is a never-touch entry or lies inside one.
bool underNever(std::string_view path, const NeverList& never);
// The walk root is a never-touch entry or contains one.
bool unsafeBase(std::string_view root, const NeverList& never);

// The key `key` lies strictly inside the folder whose key is `folderKey`.
bool keyInside(std::string_view key, std::string_view folderKey);


}  // namespace sorvel
