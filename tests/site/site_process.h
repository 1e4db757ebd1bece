// The real sorvel-site program, started as a process on a data folder and
// a free loopback port, stopped when the object goes.
#pragma once

#include <string>
#include <vector>

namespace sorvel::test {

class SiteProcess {
public:
    // Waits for the first line of its output, the address it serves. A
    // `fileSizeLimit` (bytes; 0: none) caps every file it writes, as a disk
    // that fills up would.
    SiteProcess(const std::string& dataDir, const std::vector<std::string>& extraFlags = {},
                long long fileSizeLimit = 0);
    ~SiteProcess();
    SiteProcess(const SiteProcess&) = delete;
    SiteProcess& operator=(const SiteProcess&) = delete;

    const std::string& address() const { return address_; }  // "http://127.0.0.1:PORT/"
    std::string origin() const;                               // without the "/"
    // Everything it printed on standard output after the address, so far.
    std::string laterOutput() const;
    // Its request log and messages (standard error), so far.
    std::string errors() const;
    // Ends it at once, as a crash or an operator's kill -9 would.
    void kill();

private:
    int pid_ = -1;
    std::string address_, errFile_, outFile_;
};

struct CommandRun {
    int status = -1;
    std::string out, err;
};

// A rule set of one category, "temp": the *.tmp files under `junk`.
std::string tempFilesRules(const std::string& version, const std::string& junk);

// One console command of sorvel-site, with standard input.
CommandRun siteCommand(const std::string& dataDir, const std::vector<std::string>& args,
                       const std::string& input = "");

}  // namespace sorvel::test
