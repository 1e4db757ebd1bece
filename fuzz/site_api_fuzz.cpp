// The website's agent API as anyone on the network may speak to it: any
// body on any endpoint, with the PC's own token, a stranger's or none. The
// site must answer every request, never with a failure of its own, and every
// refusal must carry an "error" member in plain words.
#include <httplib.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/json_record.h"
#include "fuzz/check.h"
#include "platform/platform.h"
#include "site/actions.h"
#include "site/site.h"
#include "site/store/store.h"
#include "site/web_server.h"

using namespace sorvel;

namespace {

struct Harness {
    std::unique_ptr<site::Store> store;
    std::unique_ptr<site::Site> site;
    std::unique_ptr<site::WebServer> server;
    std::unique_ptr<httplib::Client> client;
    std::string token, jobId;
};

Harness& harness() {
    static Harness h;
    return h;
}

std::string scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorvel-site-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// Any bytes as one path element.
std::string escaped(const std::string& s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Harness& h = harness();
    auto store = site::openStore(scratch());
    if (!store) std::abort();
    h.store = std::move(*store);
    h.site = std::make_unique<site::Site>(site::Site{*h.store, {}});
    site::ServeOptions options;
    options.port = 0;
    options.threads = 2;
    options.logRequests = false;
    auto server = site::WebServer::bind(*h.site, options);
    if (!server) std::abort();
    h.server = std::move(*server);
    std::thread([s = h.server.get()] { s->run(); }).detach();
    h.client = std::make_unique<httplib::Client>("127.0.0.1", h.server->port());
    h.client->set_keep_alive(true);
    h.client->set_tcp_nodelay(true);

    // One linked PC with a job waiting, so the token and the job id open
    // the handlers' deeper paths.
    auto code = site::issueCode(*h.store, std::time(nullptr));
    if (!code) std::abort();
    auto paired = h.client->Post("/api/agent/pair", json::dump(json::Value{{"code", *code}}), "application/json");
    if (!paired || paired->status != 200) std::abort();
    h.token = json::parse(paired->body)->value("Token", "");
    auto pcs = h.store->pcs();
    if (!pcs || pcs->empty()) std::abort();
    auto job = site::startCleanup(*h.store, pcs->front().id, {"temp"}, std::time(nullptr));
    h.jobId = job ? job->id : "none";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    Harness& h = harness();
    const unsigned which = data[0] % 10, auth = data[1] % 3;
    const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
    httplib::Headers headers;
    if (auth == 1) headers.emplace("Authorization", "Bearer " + h.token);
    if (auth == 2) {
        // A stranger's token: any letters and digits (the client refuses to
        // send a header with a line break, so those never reach the site).
        std::string guess = "svl_";
        for (unsigned char c : body.substr(0, 64))
            if (std::isalnum(c)) guess.push_back(static_cast<char>(c));
        headers.emplace("Authorization", "Bearer " + guess);
    }

    httplib::Result res{nullptr, httplib::Error::Unknown};
    auto post = [&](const std::string& path) { return h.client->Post(path, headers, body, "application/json"); };
    switch (which) {
    case 0: res = post("/api/agent/pair"); break;
    case 1: res = h.client->Get("/api/agent/rules", headers); break;
    case 2: res = h.client->Get("/api/agent/plan", headers); break;
    case 3: res = post("/api/agent/plan"); break;
    case 4: res = post("/api/agent/scan"); break;
    case 5: res = h.client->Get("/api/agent/job", headers); break;
    case 6: res = post("/api/agent/job/" + h.jobId + "/result"); break;
    case 7: res = post("/api/client-log"); break;
    case 8: res = h.client->Get("/api/client-info", headers); break;
    default: res = post("/api/agent/job/" + escaped(body.substr(0, 40)) + "/result"); break;
    }
    FUZZ_CHECK(res);
    FUZZ_CHECK(res->status < 500);
    if (res->status >= 400) {
        auto answer = json::parse(res->body);
        FUZZ_CHECK(answer && answer->is_object() && answer->contains("error"));
        FUZZ_CHECK(!(*answer)["error"].get<std::string>().empty());
    }
    // A result once stored is stored for good: the job stays done, and the
    // fuzzer needs a waiting one again to reach the deeper checks.
    if (which == 6 && res->status < 300) {
        auto pcs = h.store->pcs();
        if (pcs && !pcs->empty()) {
            auto job = site::startCleanup(*h.store, pcs->front().id, {"temp"}, std::time(nullptr));
            if (job) h.jobId = job->id;
        }
    }
    return 0;
}
