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
// else the warning for the user; `problem`, when given, then says why and
// what the user can do, as scheduleProblem does.
std::string install(std::string* problem = nullptr);

// Why automatic checks are not set up, in words a user can act on; empty
// when the scheduled check is there.
std::string scheduleProblem();

// The website no longer knows this PC: its token (on disk too) and its
// scheduled check go. The server's address, the state, the Start-menu entry
// and the backups stay, so that a new code links the PC again.
void forgetLink();

// Removes the scheduled check, the saved connection, the state and the
// Start-menu entry, and forgets the token. Leaves the installed copy, the
// log, ui.json and backups.
void uninstall();

// Runs the system's task tool; logs and returns its failure, and puts the
// tool's own words of it in `words` when given.
MaybeError schtasks(const std::vector<std::string>& args, std::string* words = nullptr);

std::string installedExePath();
std::string startMenuDir();
std::string shortcutPath();

// The program's second copy in the data folder that the scheduled task
// starts, which no update ever moves; empty where the task starts the
// installed copy itself.
std::string taskProgramPath();
// The task tool's arguments that make the scheduled check: it starts the
// second copy when there is one, else the installed copy.
std::vector<std::string> taskCreateArgs();

// Makes `copy` hold the program at `program`, unless it does already:
// written whole beside it and put in place by one rename, so that the name
// never leads to nothing or to half a program. True when it was written.
// Refused when `program` is not a plain file or `copy` is a link or anything
// but a plain file; on any error `copy` is as it was.
Result<bool> refreshProgramCopy(const std::string& program, const std::string& copy);

// At a start and after an update: brings the task's copy up to date with
// the installed copy, and for a connected installation made before the copy
// existed, makes it and points the task at it. Never from the copy itself,
// which Windows will not replace while it runs.
void keepTaskProgram();

}  // namespace sorvel
