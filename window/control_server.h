// The local control server of the app window: the status page, the status
// snapshot, the log tail and the actions, on 127.0.0.1 behind the Host and
// key guard. At most one workflow runs at a time, on a task of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace sorvel {

// Starts serving on a free loopback port, writes ui.json and answers the
// page address "http://127.0.0.1:%d/?k=%s"; an error when no listener opens.
// Once serving, a later call is an error: the port and key never change.
Result<std::string> serveUI();

// The page address "http://127.0.0.1:%d/?k=%s" of a port and key.
std::string pageAddress(int port, const std::string& key);

// What "/ping" answers, and only this program answers so.
inline constexpr std::string_view kPingBody = "sorvel";

// 16 random bytes as 32 lower-case hexadecimal digits; empty only when the
// system's random source fails (serveUI then refuses to serve).
std::string newKey();
// Whether a text has the form that newKey gives.
bool isKeyForm(std::string_view key);

// Whether a workflow started by startWork is running.
bool isBusy();
void setBusy(bool busy);

// Starts the workflow on a task of its own unless one runs; false then. An
// unexpected failure inside it is logged, shown and reported.
bool startWork(const std::string& name, std::function<void()> workflow);

// When the page last polled and when it last said goodbye (unset after a
// later poll), read together under the window-watch lock.
struct WindowWatch {
    std::optional<std::chrono::system_clock::time_point> lastPoll;
    std::optional<std::chrono::system_clock::time_point> byeAt;
};
WindowWatch windowWatch();

// Request bodies are read up to this many bytes, never further.
inline constexpr std::size_t kMaxRequestBody = 1024;

// The time a client has for the request line and headers, counted from when
// the server starts waiting for them: on a kept-alive connection that wait
// begins when the previous answer has gone, so an idle connection is closed
// by the same limit. No other time-out applies.
inline constexpr std::chrono::seconds kHeaderReadTimeout{10};
// Tests shorten it; the program keeps the default. Takes effect for the
// next wait of every connection.
void setHeaderReadTimeout(std::chrono::milliseconds timeout);

}  // namespace sorvel
