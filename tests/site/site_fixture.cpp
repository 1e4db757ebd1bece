/*
 * Runs the site inside the test process, on a temporary data folder that the fixture removes at
 * its end. The objects are built as a chain of store, site and server, each using the one before
 * it, with a thread that runs the server; they are torn down in reverse. The folder lasts through
 * a stop and a start, so what was saved is there again.
 */
#include "tests/site/site_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace sorvel::test {

RunningSite::RunningSite(const std::string& releaseFile, const std::string& releaseVersion)
    : releaseFile_(releaseFile), releaseVersion_(releaseVersion) {
    makeFolder();
    start();
}

RunningSite::RunningSite(const site::http::Limits& limits) : limits_(limits) {
    makeFolder();
    start();
}

void RunningSite::makeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvel-site-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the string holds the real path
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    dataDir_ = root_ + "/site-data";
    std::filesystem::create_directory(dataDir_);
    std::filesystem::permissions(dataDir_, std::filesystem::perms::owner_all);
}

RunningSite::~RunningSite() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::string RunningSite::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

void RunningSite::start() {
    auto opened = site::openStore(dataDir_);
    if (!opened) throw std::runtime_error("openStore: " + opened.error().text());
    store_ = std::make_unique<std::unique_ptr<site::Store>>(std::move(*opened));
    site::Release release;
    if (!releaseFile_.empty()) {
        auto loaded = site::loadRelease(releaseFile_, releaseVersion_);
        if (!loaded) throw std::runtime_error("loadRelease: " + loaded.error().text());
        release = *loaded;
    }
    site_ = std::make_unique<site::Site>(site::Site{**store_, release});
    site::ServeOptions options;
    // Port 0 lets the system pick a free one. It is picked anew by each start(), so port() and
    // origin() have to be asked again after a restart.
    options.port = 0;
    options.threads = 8;
    options.logRequests = false;
    options.limits = limits_;
    auto bound = site::WebServer::bind(*site_, options);
    if (!bound) throw std::runtime_error("bind: " + bound.error().text());
    server_ = std::move(*bound);
    thread_ = std::thread([s = server_.get()] { s->run(); });
    // So that a stop() right away is not lost before the server listens.
    while (!server_->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The thread has to be joined before the server it runs is destroyed. Each step copes with being
// already done, so the destructor may follow a stop() made by the test.
void RunningSite::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    site_.reset();
    store_.reset();
}

}  // namespace sorvel::test
