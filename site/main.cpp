// sorvel-site: the Sorvel website and the agents' API, or one admin command
// on its data folder.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "site/admin.h"
#include "site/flags.h"
#include "site/owner.h"
#include "site/site.h"
#include "site/store/store.h"
#include "site/web_server.h"

using namespace sorvel;
using namespace sorvel::site;

namespace {

int fail(const std::string& why) {
    std::fprintf(stderr, "sorvel-site: %s\n", why.c_str());
    return 1;
}

// While no password is set, the set-up link: one for the database, made by
// the first process to start on it; the others say how to get a fresh one,
// as they hold only its digest.
MaybeError announceSetup(const SiteFlags& flags, Store& store, const std::string& serving) {
    auto hash = store.passwordHash();
    if (!hash) return hash.error();
    if (!hash->empty()) return {};
    const std::string address = flags.url.empty() ? serving : linkBase(flags).address;
    auto key = openSetupKey(store, SetupKey::First);
    if (!key) return key.error();
    if (*key) {
        std::printf("%s\n", setupLinkLine(address, **key).c_str());
        return {};
    }
    hash = store.passwordHash();
    if (!hash) return hash.error();
    if (!hash->empty()) return {};  // set meanwhile: no link is needed
    const std::string command = "sorvel-site " + (flags.db.empty() ? "-data " + flags.dataDir : "-db " + flags.db) +
                                " -url " + address + " setup-link";
    std::printf("%s\n", setupLinkElsewhereLine(command).c_str());
    return {};
}

int serve(const SiteFlags& flags, Store& store) {
    Release release;
    if (!flags.releaseFile.empty()) {
        auto loaded = loadRelease(flags.releaseFile, flags.releaseVersion);
        if (!loaded) return fail(loaded.error().text());
        release = *loaded;
    }
    Site site{store, release};
    ServeOptions options;
    splitListen(flags.listen, options.host, options.port);
    options.tlsCert = flags.tlsCert;
    options.tlsKey = flags.tlsKey;
    options.sharePort = flags.sharePort;
    auto server = WebServer::bind(site, options);
    if (!server) return fail(server.error().text());

    // The first line is the address, so a script can read where to connect.
    std::printf("%s\n", (*server)->address().c_str());
    if (auto e = announceSetup(flags, store, (*server)->address())) return fail(e->text());
    if (release.published())
        std::printf("Publishing release %s (%lld bytes, SHA-256 %s)\n", release.version.c_str(),
                    static_cast<long long>(release.size), release.sha256.c_str());
    std::fflush(stdout);
    (*server)->run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    ParsedFlags parsed = parseSiteFlags(args);
    if (parsed.help) {
        std::fputs(siteUsage().c_str(), stdout);
        return 0;
    }
    if (!parsed.problem.empty()) {
        std::fprintf(stderr, "sorvel-site: %s\n\n%s", parsed.problem.c_str(), siteUsage().c_str());
        return 2;
    }
    const SiteFlags& flags = parsed.flags;
    // The data folder holds only the SQLite file: with -db it is not made.
    if (flags.db.empty()) {
        if (auto e = platform::makeDirs(flags.dataDir, 0700)) return fail("cannot make the data folder: " + e->text());
    }
    auto store = openStoreFor(flags.dataDir, flags.db);
    if (!store) return fail(store.error().text());
    if (!flags.command.empty()) return runAdminCommand(flags, **store, std::cin, std::cout, std::cerr);
    return serve(flags, **store);
}
