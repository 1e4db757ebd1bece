// sorvel-site's command line: flags first, then an optional admin command.
#pragma once

#include <string>
#include <vector>

namespace sorvel::site {

struct SiteFlags {
    std::string dataDir = "./site-data";
    std::string db;  // a postgresql:// address: the shared database, in place of the data folder's file
    std::string listen = "127.0.0.1:8080";
    // The site's address as a browser reaches it, for the links it and the
    // commands print; empty: the address -listen serves.
    std::string url;
    std::string tlsCert, tlsKey;
    std::string releaseFile, releaseVersion;
    std::string backupDir;  // for "clean": the PC's backup folder
    bool backupGiven = false;
    // Other processes may listen on the same port (the system spreads the
    // connections); without it a second site on a port in use is refused.
    bool sharePort = false;
    std::vector<std::string> command;  // empty: serve
};

struct ParsedFlags {
    SiteFlags flags;
    bool help = false;
    std::string problem;  // not empty: the command line is refused
};

// "-name value" or "-name=value", also with "--"; parsing stops at the first
// word that is not a flag.
ParsedFlags parseSiteFlags(const std::vector<std::string>& args);

// HOST:PORT, with [v6] hosts; false when malformed.
bool splitListen(const std::string& listen, std::string& host, int& port);

// Where the links that commands print go: -url, else the address -listen
// serves (a wildcard host as loopback); with a trailing "/". An error when
// -listen names no port.
struct LinkBase {
    std::string address;
    std::string problem;  // not empty: no address to give
};
LinkBase linkBase(const SiteFlags& flags);

std::string siteUsage();

}  // namespace sorvel::site
