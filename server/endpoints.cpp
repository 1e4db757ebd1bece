/*
 * Turns each server operation into one call: it builds the JSON body, picks the method and path,
 * and has the answer decoded into the caller's record. Calls go through api with its retries,
 * except the release information and the problem report, which use apiOnce. Nothing is kept
 * between calls, and errors are passed on unchanged.
 */
#include "server/endpoints.h"

#include "core/connection.h"
#include "core/version.h"
#include "platform/platform.h"

namespace sorvel {
namespace {

constexpr const char* kGet = "GET";
constexpr const char* kPost = "POST";

std::string path(std::string_view p) { return std::string(p); }

}  // namespace

// The new token is only handed back in `out`; saving it is up to the caller.
MaybeError pairAgent(const std::string& code, const std::string& name, PairReply& out) {
    const json::Value body = json::table({{"code", code},
                                          {"name", name},
                                          {"client", json::table({{"version", std::string(kVersion)}})}});
    return api(kPost, path(kPairPath), &body, out);
}

MaybeError getRules(Rules& out) { return api(kGet, path(kRulesPath), nullptr, out); }

MaybeError getPlan(Plan& out) { return api(kGet, path(kPlanPath), nullptr, out); }

MaybeError postScan(const std::string& label, const std::vector<Item>& items) {
    const json::Value body = json::table({{"label", label}, {"items", json::toValue(items)}});
    // The nullptr becomes an empty Decode, so a success is judged by its status alone and its body
    // is not read.
    return api(kPost, path(kScanPath), &body, nullptr);
}

MaybeError getJob(JobReply& out) { return api(kGet, path(kJobPath), nullptr, out); }

// For the id "42" the path is "/api/agent/job/42/result". An id that makes the request malformed
// fails the check in apiOnce before anything is sent.
MaybeError postJobResult(const std::string& jobId, std::int64_t freedBytes, const std::string& detail,
                         bool undoable) {
    json::Value body = json::table({{"ok", true}, {"freedBytes", freedBytes}, {"detail", detail}});
    // Absent rather than false, so a site that does not know it sees the
    // result as before; its key sorts last, so the table stays in order.
    if (undoable) body["undoable"] = true;
    // The id goes into the path exactly as the server sent it.
    return api(kPost, path(kJobResultPrefix) + jobId + path(kJobResultSuffix), &body, nullptr);
}

MaybeError postPlan(const std::string& mode, int days) {
    const json::Value body = json::table({{"mode", mode}, {"days", days}});
    return api(kPost, path(kPlanPath), &body, nullptr);
}

// The number of ids is not checked here; the caller keeps it within kMaxUndoneJobs.
MaybeError postUndone(const UndoneNews& news) {
    const json::Value body = json::toValue(news);
    return api(kPost, path(kUndonePath), &body, nullptr);
}

// The empty token leaves out the "Authorization" header, even on a PC that is linked.
MaybeError getClientInfo(ClientInfo& out) { return apiOnce(kGet, path(kClientInfoPath), nullptr, out, ""); }

// Works before pairing too: an empty access token just leaves the header out. The lines are sent
// as given, so any trimming is done by the caller.
MaybeError postClientLog(const std::string& trigger, const std::vector<std::string>& lines) {
    const std::string os = std::string(platform::systemName()) + "/" + std::string(platform::processorName());
    const json::Value body = json::table({{"admin", platform::isAdmin()},
                                          {"lines", json::toValue(lines)},
                                          {"os", os},
                                          {"trigger", trigger},
                                          {"version", std::string(kVersion)}});
    return apiOnce(kPost, path(kClientLogPath), &body, nullptr, accessToken());
}

}  // namespace sorvel
