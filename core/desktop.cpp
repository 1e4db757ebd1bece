#include "core/desktop.h"

#include "core/log.h"
#include "platform/platform.h"

namespace sorvel {

void openDefault(const std::string& address) {
    if (auto err = platform::openDefault(address)) {
        // The query of the window's address carries its access key.
        logLine(Level::Error, "could not open %s: %v", address.substr(0, address.find('?')), *err);
    }
}

void openFolder(const std::string& path) { (void)platform::openFolder(path); }

void showError(const std::string& caption, const std::string& text) { platform::showError(caption, text); }

bool isAdmin() { return platform::isAdmin(); }

}  // namespace sorvel
