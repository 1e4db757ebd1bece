#include <iostream>
#include <string>
#include <vector>

#include "app/modes.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    sorvel::platform::useParentConsole();
    const std::vector<std::string> args = sorvel::platform::programArguments(argc, argv);
    const int status = sorvel::runMain(args, sorvel::productModes(), std::cout, std::cerr);
    // Background tasks (a report, the update check) may still be running and
    // are abandoned here, without destructors racing them.
    sorvel::platform::exitNow(status);
}
