// The command line: three flags, then the positional arguments.
#pragma once

#include <string>
#include <vector>

namespace sorvel {

struct Flags {
    std::string server;
    bool dryRun = false;
    bool force = false;
};

struct CommandLine {
    enum class Outcome { Ok, Help, Malformed };
    Outcome outcome = Outcome::Ok;
    Flags flags;
    std::vector<std::string> positional;
    std::string problem;  // why a malformed command line was refused
};

// Parsing stops at the first argument that is not a flag, or after "--".
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The listing of the three flags with their help texts and defaults.
std::string usageText();

}  // namespace sorvel
