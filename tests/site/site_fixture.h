// A real site for one test: a fresh data folder, the store opened on it, and
// the web server on a free loopback port, served from a thread of its own.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "site/site.h"
#include "site/store/store.h"
#include "site/web_server.h"

namespace sorvel::test {

class RunningSite {
public:
    // With a release file published when `releaseFile` is not empty.
    explicit RunningSite(const std::string& releaseFile = "", const std::string& releaseVersion = "");
    // With the connection layer's deadlines and caps of a test's choosing.
    explicit RunningSite(const site::http::Limits& limits);
    ~RunningSite();
    RunningSite(const RunningSite&) = delete;
    RunningSite& operator=(const RunningSite&) = delete;

    const std::string& dataDir() const { return dataDir_; }
    site::Store& store() { return **store_; }
    int port() const { return server_->port(); }
    std::string origin() const;  // "http://127.0.0.1:PORT"

    // Stops serving and closes the store; start() opens both again on the
    // same data folder, as a restart of the program would.
    void stop();
    void start();

private:
    void makeFolder();

    std::string root_, dataDir_, releaseFile_, releaseVersion_;
    site::http::Limits limits_;
    std::unique_ptr<std::unique_ptr<site::Store>> store_;
    std::unique_ptr<site::Site> site_;
    std::unique_ptr<site::WebServer> server_;
    std::thread thread_;
};

}  // namespace sorvel::test
