// Making the agent permanent for this user, and undoing it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace sorvel {

inline constexpr std::string_view kTaskName = "Sorvel";
inline constexpr int kTaskEveryMinutes = 30;
inline constexpr std::string_view kInstallWarning =
    "Automatic checks could not be added. Open Sorvel from the Start menu to check.";

// Copies the running executable into the data directory, adds the scheduled
// check and the Start-menu entry. Empty when the scheduled check was added,
// else the warning for the user.
std::string install();

// Removes the scheduled check, the saved connection, the state and the
// Start-menu entry, and forgets the token. Leaves the installed copy, the
// log, ui.json and backups.
void uninstall();

// Runs the system's task tool; logs and returns its failure.
MaybeError schtasks(const std::vector<std::string>& args);

std::string installedExePath();
std::string startMenuDir();
std::string shortcutPath();

}  // namespace sorvel
