// Small desktop and system actions, with the logging the program wants
// around the platform's own calls.
#pragma once

#include <string>

namespace sorvel {

// Opens an address with the default handler; does not wait.
void openDefault(const std::string& address);
// Opens a folder in the file manager; failures are ignored.
void openFolder(const std::string& path);
// A modal error message; returns when the user has closed it.
void showError(const std::string& caption, const std::string& text);
// Asked afresh on every call.
bool isAdmin();

}  // namespace sorvel
