// The one record of what the agent is doing, and how workflows publish their
// progress and their failure.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json_record.h"
#include "core/version.h"
#include "platform/error.h"

namespace sorvel {

// Phases of the agent; no other value is ever written.
namespace phase {
inline constexpr const char* kWelcome = "welcome";
inline constexpr const char* kWorking = "working";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kError = "error";
}  // namespace phase

// States of a step; "pending" is written by plan alone.
namespace state {
inline constexpr const char* kPending = "pending";
inline constexpr const char* kActive = "active";
inline constexpr const char* kDone = "done";
inline constexpr const char* kSkipped = "skipped";
inline constexpr const char* kError = "error";
}  // namespace state

// The ids of the workflows' steps.
namespace stepId {
inline constexpr const char* kPair = "pair";
inline constexpr const char* kOnline = "online";
inline constexpr const char* kScan = "scan";
inline constexpr const char* kSend = "send";
inline constexpr const char* kSetup = "setup";
inline constexpr const char* kDownload = "dl";
inline constexpr const char* kVerify = "verify";
inline constexpr const char* kSwap = "swap";
}  // namespace stepId

struct Step {
    std::string id;
    std::string label;
    std::string state;
    std::string detail;

    static constexpr auto fields() {
        return std::tuple{json::field("id", &Step::id), json::field("label", &Step::label),
                          json::field("state", &Step::state), json::field("detail", &Step::detail)};
    }
};

// The last clean-up this session saw through, for the top of the window.
struct JobNews {
    std::string job;  // empty: none yet
    std::int64_t at = 0;  // Unix seconds when it finished
    std::int64_t freed = 0;
    std::vector<std::string> categories;  // by the names the user ticked

    static constexpr auto fields() {
        return std::tuple{json::field("job", &JobNews::job), json::field("at", &JobNews::at),
                          json::field("freed", &JobNews::freed), json::field("categories", &JobNews::categories)};
    }
};

// A default-constructed Status is the initial value.
struct Status {
    std::string phase{phase::kWelcome};
    std::string title;
    std::string message;
    std::string error;
    bool busy = false;
    std::vector<Step> steps;
    bool connected = false;
    std::int64_t lastScan = 0;
    std::int64_t safeBytes = 0;
    std::int64_t allBytes = 0;
    std::string update;
    std::string version{kVersion};
    std::string host;
    std::string notice;
    bool reported = false;
    int percent = 0;
    std::string mode;
    int days = 0;
    std::string advice;    // what the user can do about "error" himself
    std::string server;    // the website's host, never its path or a login
    std::string schedule;  // why automatic checks are not set up; empty when they are
    JobNews lastJob;
    // Counts the failures shown, so that a report says "sent" only for the
    // failure it was sent for. Not part of the snapshot.
    std::uint64_t failures = 0;

    static constexpr auto fields() {
        return std::tuple{json::field("phase", &Status::phase),         json::field("title", &Status::title),
                          json::field("message", &Status::message),     json::field("error", &Status::error),
                          json::field("busy", &Status::busy),           json::field("steps", &Status::steps),
                          json::field("connected", &Status::connected), json::field("lastScan", &Status::lastScan),
                          json::field("safeBytes", &Status::safeBytes), json::field("allBytes", &Status::allBytes),
                          json::field("update", &Status::update),       json::field("version", &Status::version),
                          json::field("host", &Status::host),           json::field("notice", &Status::notice),
                          json::field("reported", &Status::reported),   json::field("percent", &Status::percent),
                          json::field("mode", &Status::mode),           json::field("days", &Status::days),
                          json::field("advice", &Status::advice),       json::field("server", &Status::server),
                          json::field("schedule", &Status::schedule),   json::field("lastJob", &Status::lastJob)};
    }
};

class Tracker {
public:
    // Runs the mutation under the lock. It only assigns fields: no input or
    // output, no other lock, no call back into the tracker.
    void set(const std::function<void(Status&)>& mutate);
    // A whole copy, steps included; later changes never reach it.
    Status snap();
    // A fresh progress list, every step pending; the error and percent cleared.
    void plan(const std::vector<std::pair<std::string, std::string>>& steps);
    // Every step with the id takes the state (and the detail, when it is not
    // empty or the state is done); percent follows the finished steps.
    void step(const std::string& id, const std::string& state, const std::string& detail);

private:
    std::mutex lock_;
    Status status_;
};

// The process's one tracker; never destroyed, as report tasks may outlive main.
Tracker& tracker();

// "Pairing failed" -> "pairing-failed".
std::string triggerFromTitle(std::string_view title);

// Sends a problem report and, when it went through, marks the status as
// reported.
MaybeError reportProblem(const std::string& trigger);

// What a user who typed a code that the website refused can do.
inline constexpr std::string_view kCheckCodeAdvice = "Check the code; a code works once and for 15 minutes.";

// Ends a workflow on a refusal that the user mends himself (a code the
// website did not take, a PC it no longer knows): logged, shown beside the
// code form with the advice, and never reported, as nothing is broken.
void backToCode(const std::string& title, const Error& err, std::string_view advice);

// A website that no longer knows this PC is no fault: the link is forgotten
// and the code form shown with the website's words. True when `err` was that.
bool forgetIfUnlinked(const std::string& title, const Error& err);

// Ends a workflow in error: logs it, shows it (the unreachable sentence for a
// netErr) and sends a report on a task of its own, without waiting for it;
// the window says the report was sent only once it went through. An
// unlinked PC goes as forgetIfUnlinked says.
void fail(const std::string& title, const MaybeError& err);

}  // namespace sorvel
