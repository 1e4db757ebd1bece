#include "server/report.h"

#include "core/log.h"
#include "server/endpoints.h"

namespace sorvel {

MaybeError sendReport(const std::string& trigger) {
    // Taken first, so the report holds the lines that led up to it but not the
    // request line of the report itself.
    std::vector<std::string> lines = logTail(kReportLines);
    for (auto& line : lines) line = redactForUpload(line);
    if (MaybeError err = postClientLog(trigger, lines)) {
        logLine(Level::Warn, "report not sent: %v", *err);
        return err;
    }
    logLine(Level::Info, "report sent (%s)", trigger);
    return {};
}

}  // namespace sorvel
