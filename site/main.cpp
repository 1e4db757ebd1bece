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
    auto hash = store.passwordHash();
    if (!hash) return fail(hash.error().text());
    if (hash->empty()) {
        auto key = openSetupKey(store);
        if (!key) return fail(key.error().text());
        std::printf("Set the owner's password (this link works once): %ssetup?key=%s\n",
                    (*server)->address().c_str(), key->c_str());
    }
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
