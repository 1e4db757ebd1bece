// What each page shows: the values of its template, drawn from the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.h"
#include "site/pages/render.h"
#include "site/site.h"
#include "site/store/store.h"

namespace sorvel::site::http {
struct Request;
}

namespace sorvel::site {

// A refused form, shown again as it was typed with why beside it; slot is
// the form's name in the template ("CLEAN", "BACKUP", "PLAN", "UNDO", "CANCEL").
struct Refused {
    std::string slot, error;
    const http::Request* typed = nullptr;
};

// A PC's name as the pages show it, also when the agent sent none.
std::string shownName(const PcRow& pc);

// Which page of the linked PCs the home page shows: those whose name holds
// `search`, from after `after` on (from the first when none).
struct HomeQuery {
    std::string search;
    std::optional<PcCursor> after;
};
// From the address's "q" and "after" (LASTCHECK.ID); a malformed "after" is
// the first page.
HomeQuery homeQueryOf(const http::Request& req);

// "My PC": the connection code when one was just issued (empty otherwise),
// one page of the linked PCs and the problem reports of PCs that are not linked.
MaybeError showHome(View& view, Store& store, std::int64_t now, const std::string& code, const HomeQuery& query);

// What a form of the PC's page did, confirmed on the page it leads back to.
inline constexpr std::string_view kDoneBackup = "backup";
inline constexpr std::string_view kDonePlan = "plan";
inline constexpr std::string_view kDoneCancel = "cancel";

// One PC: its last totals, the clean-up, backup and plan forms, its jobs and
// its problem reports; `done` is what a form just did (kDone...), if any.
MaybeError showPc(View& view, Store& store, const PcRow& pc, std::int64_t now, const Refused& refused = {},
                  std::string_view done = {});

// The confirm step of "Undo this clean-up" for the PC's job `jobId`, when
// `outlook` comes back Added; else nothing is shown and it says why not.
MaybeError showUndo(View& view, Store& store, const PcRow& pc, const std::string& jobId, RestoreOutcome& outlook);

// The rule editor with the text in it.
void showRules(View& view, const std::string& text, bool saved);

void showRelease(View& view, const Release& release);

}  // namespace sorvel::site
