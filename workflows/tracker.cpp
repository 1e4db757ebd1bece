#include "workflows/tracker.h"

#include <system_error>
#include <thread>

#include "core/log.h"
#include "server/api.h"
#include "server/report.h"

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

void fail(const std::string& title, const MaybeError& err) {
    const std::string message = err ? failureMessage(*err) : std::string();
    // Logged before the set: no other lock is ever taken around the tracker's.
    logLine(Level::Error, "%s: %v", title, err);
    tracker().set([&](Status& s) {
        s.phase = phase::kError;
        s.error = message;
    });
    const std::string trigger = triggerFromTitle(title);
    try {
        std::thread([trigger] { (void)reportProblem(trigger); }).detach();
    } catch (const std::system_error&) {
        // No task to be had: the report is worth the wait.
        (void)reportProblem(trigger);
    }
}

}  // namespace sorvel
