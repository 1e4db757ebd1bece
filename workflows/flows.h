// The two workflows a user starts: linking this PC, and checking it now.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "cleanup/preview.h"
#include "cleanup/restore.h"

namespace sorvel {

// Pairs with the code (already cleaned by the caller), saves the connection,
// runs the first check, installs and switches an "off" plan on. Its outcome
// is the phase it leaves in the status.
void connectFlow(const std::string& code);

// One forced check cycle with its own progress.
void scanFlow();

// What previewFlow found: for the window on this PC, never sent.
struct PreviewList {
    std::int64_t at = 0;    // Unix seconds; 0 before the first
    std::string backupDir;  // the website's backup folder it was judged with
    std::vector<CategoryPreview> categories;

    static constexpr auto fields() {
        return std::tuple{json::field("at", &PreviewList::at), json::field("backupDir", &PreviewList::backupDir),
                          json::field("categories", &PreviewList::categories)};
    }
};

// Lists what a clean-up of each category would delete now, with today's rule
// set and the website's backup folder; deletes nothing and sends nothing.
void previewFlow();
PreviewList lastPreview();

// Puts back what the clean-up job `jobId` deleted, from this PC's record and
// its archives; the outcome's detail goes into the status's notice.
void restoreFlow(const std::string& jobId);

// The restore of the window and the command line: judged by today's rule set
// too when the server can be asked (the job's own is judged in any case).
RestoreOutcome restoreWithTodaysRules(const std::string& jobId, RestoreOptions options);

}  // namespace sorvel
