// The interactive mode: one app window at a time, shown in a browser in app
// mode over the control server, with the checks due at its opening, until
// the window is gone.
#pragma once

#include <string>

namespace sorvel {

// Returns when the process is to end.
void runUI();

// The page address of a running instance, or empty when none answers.
std::string existingUI();

// True when a browser was started in app mode on the address.
bool openAppWindow(const std::string& address);

// Returns when the window has been closed, has stopped polling, or never
// opened; never while a workflow runs.
void waitForWindow();

}  // namespace sorvel
