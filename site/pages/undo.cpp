#include "site/pages/undo.h"

#include <algorithm>
#include <optional>

#include "site/actions.h"
#include "site/secrets.h"

namespace sorvel::site {

RestoreOutcome undoOutlook(const std::vector<JobRow>& jobs, const std::string& jobId) {
    auto target = std::find_if(jobs.begin(), jobs.end(), [&](const JobRow& j) { return j.id == jobId; });
    if (target == jobs.end()) return RestoreOutcome::NotFound;
    if (target->state != JobState::Done) return RestoreOutcome::NotDone;
    if (!target->undoable || !target->restores.empty()) return RestoreOutcome::NotUndoable;
    if (target->undoneAt != 0) return RestoreOutcome::AlreadyUndone;
    for (const auto& j : jobs)
        if (j.restores == jobId && (j.state == JobState::Waiting || j.ok)) return RestoreOutcome::AlreadyUndone;
    for (const auto& j : jobs)
        if (j.state == JobState::Waiting) return RestoreOutcome::Waiting;
    return RestoreOutcome::Added;
}

bool undoOffered(RestoreOutcome outlook) {
    return outlook == RestoreOutcome::Added || outlook == RestoreOutcome::Waiting;
}

std::string undoRefusalText(RestoreOutcome outcome, const JobRow* waiting) {
    switch (outcome) {
    case RestoreOutcome::Added: return "";
    case RestoreOutcome::Waiting:
        if (waiting) return waitingRefusal(*waiting);
        return "A job is already waiting for this PC. Ask for the undo once it has run at the PC's next check.";
    case RestoreOutcome::NotFound: return "That clean-up is not one of this PC's.";
    case RestoreOutcome::NotDone: return "That clean-up has not run yet, so there is nothing to undo.";
    case RestoreOutcome::NotUndoable:
        return "That clean-up cannot be undone: the PC kept no complete backup of what it deleted.";
    case RestoreOutcome::AlreadyUndone:
        return "That clean-up is already undone, or its undo is waiting for the PC's next check.";
    }
    return "";
}

MaybeError startRestore(Store& store, std::int64_t pcId, const std::string& jobId, std::int64_t now) {
    if (auto pc = linkedPc(store, pcId); !pc) return pc.error();
    auto id = newJobId();
    if (!id) return id.error();
    auto added = store.addRestoreJob(pcId, *id, jobId, now);
    if (!added) return added.error();
    if (*added == RestoreOutcome::Added) return {};
    std::optional<JobRow> waiting;
    if (*added == RestoreOutcome::Waiting) {
        auto w = store.waitingJob(pcId);
        if (!w) return w.error();
        waiting = std::move(*w);
    }
    return Error::plain(undoRefusalText(*added, waiting ? &*waiting : nullptr));
}

}  // namespace sorvel::site
