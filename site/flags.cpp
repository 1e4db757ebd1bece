/*
 * Turns the command line into settings and an optional command, and works out the address that
 * printed links start with. The parser fills the settings through tables of pointers, leaves
 * everything from the first non-flag word as the command, then checks the settings against each
 * other. Errors come back as text in the problem member, with the settings perhaps half filled, so
 * look at that member first. The link address relies on a listen value that has passed those
 * checks.
 */
#include "site/flags.h"

#include <charconv>

namespace sorvel::site {

ParsedFlags parseSiteFlags(const std::vector<std::string>& args) {
    ParsedFlags out;
    SiteFlags& f = out.flags;
    struct Named {
        const char* name;
        std::string* value;
    };
    // Each name points at the member it fills, so a new text flag needs a row here and a line in
    // siteUsage. A flag given twice keeps its last value.
    const Named named[] = {{"data", &f.dataDir},       {"listen", &f.listen},
                           {"tls-cert", &f.tlsCert},   {"tls-key", &f.tlsKey},
                           {"release", &f.releaseFile}, {"release-version", &f.releaseVersion},
                           {"backup", &f.backupDir},   {"db", &f.db},
                           {"url", &f.url}};
    struct Switch {
        const char* name;
        bool* value;
    };
    const Switch switches[] = {{"share-port", &f.sharePort}};
    // Declared outside the loop because the place where it stops is where the command begins.
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') break;
        arg.erase(0, arg[1] == '-' ? 2 : 1);
        if (arg == "h" || arg == "help") {
            out.help = true;
            return out;
        }
        std::string value;
        bool inlineValue = false;
        // Split at the first =, so a value may hold more of them: -data=a=b gives data and a=b.
        if (auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            inlineValue = true;
        }
        const Switch* on = nullptr;
        for (const auto& sw : switches)
            if (arg == sw.name) on = &sw;
        // A switch never takes the next word as its value: in -share-port code, the word code is
        // the command.
        if (on) {
            if (inlineValue && value != "true" && value != "false") {
                out.problem = "-" + arg + " is on or off: -" + arg + ", -" + arg + "=true or -" + arg + "=false";
                return out;
            }
            *on->value = !inlineValue || value == "true";
            continue;
        }
        const Named* hit = nullptr;
        for (const auto& n : named)
            if (arg == n.name) hit = &n;
        if (!hit) {
            out.problem = "flag provided but not defined: -" + arg;
            return out;
        }
        if (!inlineValue) {
            // The next word is taken whatever it looks like, so -data -x names a folder called -x.
            if (i + 1 >= args.size()) {
                out.problem = "flag needs an argument: -" + arg;
                return out;
            }
            value = args[++i];
        }
        *hit->value = value;
        // Remembers the flag itself, since -backup= gives an empty folder, which the text alone
        // could not tell from no flag.
        if (hit->value == &f.backupDir) f.backupGiven = true;
    }
    f.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

    std::string host;
    int port = 0;
    // The first check that fails gives the problem. host and port are only scratch here, needed to
    // test the form of -listen.
    if (f.dataDir.empty()) out.problem = "-data needs a folder";
    else if (!splitListen(f.listen, host, port)) out.problem = "-listen needs HOST:PORT, such as 127.0.0.1:8080";
    else if (f.tlsCert.empty() != f.tlsKey.empty()) out.problem = "-tls-cert and -tls-key go together";
    else if (f.releaseFile.empty() != f.releaseVersion.empty())
        out.problem = "-release and -release-version go together";
    else if (f.backupGiven && (f.command.empty() || f.command[0] != "clean"))
        out.problem = "-backup goes with the command clean";
    else if (!f.url.empty() && f.url.rfind("http://", 0) != 0 && f.url.rfind("https://", 0) != 0)
        out.problem = "-url needs the site's address as a browser opens it, such as https://sorvel.example/";
    return out;
}

// host may already be written when false comes back, so use neither output then.
bool splitListen(const std::string& listen, std::string& host, int& port) {
    // The last colon divides host from port, so [::1]:8080 gives [::1] and 8080; the brackets come
    // off below.
    auto colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = listen.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    }
    const std::string digits = listen.substr(colon + 1);
    // from_chars stops at the first character that does not fit, so end must reach the end of the
    // text: 80x is refused. Port 0 passes and means that the system picks one.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return !digits.empty() && ec == std::errc{} && end == digits.data() + digits.size() && port >= 0 &&
           port <= 65535;
}

LinkBase linkBase(const SiteFlags& flags) {
    if (!flags.url.empty()) return {flags.url.back() == '/' ? flags.url : flags.url + "/", ""};
    std::string host;
    int port = 0;
    splitListen(flags.listen, host, port);
    // Port 0 is settled only when the site starts listening, so no link can be built from the
    // flags.
    if (port == 0) return {"", "-listen " + flags.listen + " names no port; give the site's address with -url"};
    // A site that listens everywhere is on loopback too.
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const char* scheme = flags.tlsCert.empty() ? "http" : "https";
    return {std::string(scheme) + "://" + host + ":" + std::to_string(port) + "/", ""};
}

// The defaults are written out here by hand and must follow those of SiteFlags.
std::string siteUsage() {
    return R"(Usage: sorvel-site [flags] [command]

Serves the Sorvel website and the agents' API. Flags:
  -data DIR                 data folder with the database (default ./site-data)
  -db postgresql://USER@HOST:PORT/DATABASE
                            keep everything in this PostgreSQL database instead, which
                            several site processes may share; the password comes from
                            PGPASSWORD or a password file (~/.pgpass, PGPASSFILE), never
                            from the command line
  -listen HOST:PORT         address to listen on (default 127.0.0.1:8080; port 0 picks one)
  -share-port               let other site processes listen on the same port too
  -tls-cert FILE -tls-key FILE
                            serve HTTPS with this certificate and key
  -release FILE -release-version X.Y.Z
                            publish this program file as the agents' update
  -url URL                  the site's address as a browser opens it, for the links
                            printed (default: the address of -listen)

Commands, on the same data folder or database, safe while the site runs:
  code                      print a new connection code
  pcs                       print the linked PCs as JSON
  [-backup FOLDER] clean PC ITEM...
                            ask PC to clean these categories (and set its backup folder)
  unlink PC                 revoke a PC's access
  demo-history PC [DAYS]    DEMONSTRATION DATA: made-up checks and clean-ups over the last
                            DAYS (1 to 31, default 14) before the PC's own history, so that
                            a new PC's chart shows; its figures, jobs and the fleet's month
                            are not changed
  rules [FILE]              print the rule set, or check FILE and make it the rule set
  password                  set the owner's password from standard input
  setup-link                print a fresh one-time set-up link while no password is set
  signin-link               print a short-lived one-time link that signs a browser in
  unlock                    clear the limits on wrong passwords
)";
}

}  // namespace sorvel::site
