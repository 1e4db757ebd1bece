#include "workflows/tracker.h"

#include <system_error>
#include <thread>

#include "core/log.h"
#include "server/api.h"
#include "server/report.h"
#include "workflows/install.h"

namespace sorvel {

void Tracker::set(const std::function<void(Status&)>& mutate) {
    std::lock_guard g(lock_);
    mutate(status_);
}

Status Tracker::snap() {
    std::lock_guard g(lock_);
    return status_;
}

void Tracker::plan(const std::vector<std::pair<std::string, std::string>>& steps) {
    // Built before the lock is taken: under it only assignments happen.
    std::vector<Step> fresh;
    fresh.reserve(steps.size());
    for (const auto& [id, label] : steps) fresh.push_back(Step{id, label, state::kPending, ""});
    set([&](Status& s) {
        s.steps = std::move(fresh);
        s.error.clear();
        s.percent = 0;
    });
}

void Tracker::step(const std::string& id, const std::string& state, const std::string& detail) {
    set([&](Status& s) {
        int finished = 0;
        for (Step& st : s.steps) {
            if (st.id == id) {
                st.state = state;
                // A running step keeps its last progress line; done always replaces it.
                if (!detail.empty() || state == state::kDone) st.detail = detail;
            }
            if (st.state == state::kDone || st.state == state::kSkipped) ++finished;
        }
        if (!s.steps.empty()) s.percent = finished * 100 / static_cast<int>(s.steps.size());
    });
}

Tracker& tracker() {
    static auto* t = new Tracker;
    return *t;
}

std::string triggerFromTitle(std::string_view title) {
    std::string out;
    out.reserve(title.size());
    for (char c : title) {
        if (c == ' ') c = '-';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out += c;
    }
    return out;
}

MaybeError reportProblem(const std::string& trigger) {
    MaybeError err = sendReport(trigger);
    if (!err) tracker().set([](Status& s) { s.reported = true; });
    return err;
}

void backToCode(const std::string& title, const Error& err, std::string_view advice) {
    const std::string message = failureMessage(err);
    logLine(Level::Warn, "%s: %v", title, err);
    tracker().set([&](Status& s) {
        s.phase = phase::kWelcome;
        s.connected = false;
        s.error = message;
        s.advice = std::string(advice);
        s.reported = false;
    });
}

namespace {

// The report of one failure: "reported" only while that failure is shown.
void reportFailure(const std::string& trigger, std::uint64_t failure) {
    if (sendReport(trigger)) return;
    tracker().set([&](Status& s) {
        if (s.failures == failure && s.phase == phase::kError) s.reported = true;
    });
}

}  // namespace

bool forgetIfUnlinked(const std::string& title, const Error& err) {
    if (!linkGone(err)) return false;
    forgetLink();
    backToCode(title, err, "");
    return true;
}

void fail(const std::string& title, const MaybeError& err) {
    if (err && forgetIfUnlinked(title, *err)) return;
    const std::string message = err ? failureMessage(*err) : std::string();
    // Logged before the set: no other lock is ever taken around the tracker's.
    logLine(Level::Error, "%s: %v", title, err);
    std::uint64_t failure = 0;
    tracker().set([&](Status& s) {
        s.phase = phase::kError;
        s.error = message;
        s.advice.clear();
        s.reported = false;
        failure = ++s.failures;
    });
    const std::string trigger = triggerFromTitle(title);
    try {
        std::thread([trigger, failure] { reportFailure(trigger, failure); }).detach();
    } catch (const std::system_error&) {
        // No task to be had: the report is worth the wait.
        reportFailure(trigger, failure);
    }
}

}  // namespace sorvel
