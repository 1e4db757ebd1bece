// The command line. A NUL cannot occur inside an argument, so it separates
// them: "-server\0x\0run" is three arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/flags.h"
#include "fuzz/check.h"

using namespace sorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string arg;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += static_cast<char>(data[i]);
        }
    }
    if (size > 0) args.push_back(arg);

    const CommandLine cl = parseCommandLine(args);
    switch (cl.outcome) {
        case CommandLine::Outcome::Ok:
            // The arguments after the flags, exactly as given.
            FUZZ_CHECK(cl.positional.size() <= args.size());
            FUZZ_CHECK(std::equal(cl.positional.begin(), cl.positional.end(),
                                  args.end() - static_cast<std::ptrdiff_t>(cl.positional.size())));
            break;
        case CommandLine::Outcome::Malformed:
            FUZZ_CHECK(!cl.problem.empty());
            break;
        case CommandLine::Outcome::Help:
            break;
    }
    return 0;
}
