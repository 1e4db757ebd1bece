// The catalogue of the server's endpoints: every path, body and answer record
// that the agent uses, one typed call per operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_record.h"
#include "cleanup/records.h"
#include "cleanup/undo_record.h"
#include "platform/error.h"
#include "server/api.h"

namespace sorvel {

inline constexpr std::string_view kPairPath = "/api/agent/pair";
inline constexpr std::string_view kRulesPath = "/api/agent/rules";
inline constexpr std::string_view kPlanPath = "/api/agent/plan";  // read (GET) and write (POST)
inline constexpr std::string_view kScanPath = "/api/agent/scan";
inline constexpr std::string_view kJobPath = "/api/agent/job";
inline constexpr std::string_view kJobResultPrefix = "/api/agent/job/";  // + the job's id as received
inline constexpr std::string_view kJobResultSuffix = "/result";
// The clean-ups that this PC put back without the site asking. A site that
// predates it answers 404, and the agent tells it again at a later check.
inline constexpr std::string_view kUndonePath = "/api/agent/undone";
inline constexpr std::string_view kClientInfoPath = "/api/client-info";
inline constexpr std::string_view kClientLogPath = "/api/client-log";
// Not an API call: the self-update fetches it with a plain GET of its own.
inline constexpr std::string_view kDownloadPath = "/download/Sorvel.exe";

// The clean-up schedule as the server keeps it.
struct Plan {
    std::string mode;  // "off", "prepare" or "auto"
    int intervalDays = 0;
    std::int64_t lastScan = 0;  // Unix seconds; 0 when none
    // The folder a job would name for its backup; empty when none is set,
    // or from a site that does not tell.
    std::string backupDir;

    static constexpr auto fields() {
        return std::tuple{json::field("mode", &Plan::mode), json::field("intervalDays", &Plan::intervalDays),
                          json::field("lastScan", &Plan::lastScan), json::field("backupDir", &Plan::backupDir)};
    }
};

struct PairReply {
    std::string token;
    static constexpr auto fields() { return std::tuple{json::field("Token", &PairReply::token)}; }
};

struct Job {
    std::string id;
    std::vector<std::string> itemIds;  // rule ids the user ticked
    // Set: this job undoes the earlier clean-up job of that id, and names no
    // categories. An agent that does not know the member sees a job with
    // nothing to clean.
    std::optional<std::string> restore;
    static constexpr auto fields() {
        return std::tuple{json::field("ID", &Job::id), json::field("ItemIds", &Job::itemIds),
                          json::field("restore", &Job::restore)};
    }
};

struct Policy {
    std::string backupDir;  // empty: no backup folder set
    static constexpr auto fields() { return std::tuple{json::field("BackupDir", &Policy::backupDir)}; }
};

struct JobReply {
    std::optional<Job> job;  // absent or null: nothing to do
    Policy policy;
    static constexpr auto fields() {
        return std::tuple{json::field("Job", &JobReply::job), json::field("Policy", &JobReply::policy)};
    }
};

// What the PC tells of the undos made on it: the clean-ups' ids, as the
// site sent them. The site marks those of its own and ignores the rest.
struct UndoneNews {
    std::vector<std::string> jobs;
    static constexpr auto fields() { return std::tuple{json::field("jobs", &UndoneNews::jobs)}; }
};
// The most one post names: as many as the PC's undo record keeps.
inline constexpr std::size_t kMaxUndoneJobs = kUndoJobsKept;

struct ClientInfo {
    bool available = false;
    std::string version;
    std::string sha256;
    std::int64_t size = 0;
    static constexpr auto fields() {
        return std::tuple{json::field("Available", &ClientInfo::available),
                          json::field("Version", &ClientInfo::version), json::field("Sha256", &ClientInfo::sha256),
                          json::field("Size", &ClientInfo::size)};
    }
};

// Through api (retried while unreachable), with the current access token.
MaybeError pairAgent(const std::string& code, const std::string& name, PairReply& out);
MaybeError getRules(Rules& out);
// On a decoding error the fields read before it keep their values.
MaybeError getPlan(Plan& out);
MaybeError postScan(const std::string& label, const std::vector<Item>& items);
MaybeError getJob(JobReply& out);
// `undoable`: every file the job deleted lies in a verified archive that
// still exists and this PC keeps the record to put it back; the member is
// sent only then.
MaybeError postJobResult(const std::string& jobId, std::int64_t freedBytes, const std::string& detail,
                         bool undoable = false);
MaybeError postPlan(const std::string& mode, int days);
// At most kMaxUndoneJobs ids.
MaybeError postUndone(const UndoneNews& news);

// One attempt each. The release information never carries the token; the
// problem report carries it when one is saved.
MaybeError getClientInfo(ClientInfo& out);
MaybeError postClientLog(const std::string& trigger, const std::vector<std::string>& lines);

}  // namespace sorvel
