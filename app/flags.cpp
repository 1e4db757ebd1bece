/*
 * Turns the arguments into a CommandLine in one pass from left to right, and builds the flag
 * listing. Both work from the table kFlags, which gives each flag's name, kind and help. The first
 * bad flag or help request ends the pass at once, so a caller must look at outcome before it uses
 * flags or positional.
 */
#include "app/flags.h"

#include <array>
#include <optional>

#include "core/format.h"
#include "core/version.h"

namespace sorvel {
namespace {

struct FlagDef {
    const char* name;
    bool isBool;
    const char* help;
};

constexpr std::array<FlagDef, 3> kFlags{{
    {"dry-run", true, "measure only, never delete or send"},
    {"force", true, "scan now even if a recent scan exists"},
    {"server", false, "Sorvel server"},
}};

// Accepts exactly these twelve spellings; "yes" or "tRUE" gives nullopt, which the parser reports
// as malformed.
std::optional<bool> parseBool(const std::string& v) {
    for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
        if (v == t) return true;
    for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
        if (v == f) return false;
    return std::nullopt;
}

}  // namespace

std::string usageText() {
    std::string out = "Usage of sorvel:\n";
    for (const auto& f : kFlags) {
        out += fmt::sprintf("  -%s%s\n    \t%s", f.name, f.isBool ? "" : " string", f.help);
        if (!f.isBool) out += fmt::sprintf(" (default \"%s\")", std::string(kDefaultServer));
        out += "\n";
    }
    return out;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    cl.flags.server = std::string(kDefaultServer);
    auto malformed = [&](std::string why) {
        cl.outcome = CommandLine::Outcome::Malformed;
        cl.problem = std::move(why);
        return cl;
    };

    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-') break;  // "-" alone is an argument too
        std::size_t dashes = a[1] == '-' ? 2 : 1;
        if (dashes == 2 && a.size() == 2) {
            ++i;  // "--" ends the flags and is itself dropped
            break;
        }
        std::string body = a.substr(dashes);
        // Once the dashes are cut, "---force" leaves "-force" and "-=1" leaves "=1"; both are
        // refused here.
        if (body.empty() || body[0] == '-' || body[0] == '=') return malformed("bad flag syntax: " + a);
        // Unset and empty differ: "-server=" sets an empty server, while "-server" alone takes the
        // next argument.
        std::optional<std::string> value;
        if (auto eq = body.find('='); eq != std::string::npos) {
            value = body.substr(eq + 1);
            body.resize(eq);
        }
        if (body == "h" || body == "help") {
            cl.outcome = CommandLine::Outcome::Help;
            return cl;
        }
        const FlagDef* def = nullptr;
        for (const auto& f : kFlags)
            if (body == f.name) def = &f;
        if (!def) return malformed("flag provided but not defined: -" + body);

        // A boolean never takes the next argument: in "-force false" the word "false" becomes the
        // first positional and ends the flags. Any boolean but force sets dryRun, and any other
        // flag sets server, so a new row in kFlags also needs a branch here.
        if (def->isBool) {
            bool on = true;
            if (value) {
                auto b = parseBool(*value);
                if (!b) return malformed(fmt::sprintf("invalid boolean value \"%s\" for -%s", *value, body));
                on = *b;
            }
            (body == "force" ? cl.flags.force : cl.flags.dryRun) = on;
        } else {
            if (!value) {
                if (i + 1 >= args.size()) return malformed("flag needs an argument: -" + body);
                // Taken as it stands, even with a dash: "-server -force" makes "-force" the
                // server.
                value = args[++i];
            }
            cl.flags.server = *value;
        }
    }
    cl.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return cl;
}

}  // namespace sorvel
