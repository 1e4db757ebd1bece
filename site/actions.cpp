#include "site/actions.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "cleanup/records.h"
#include "site/rule_set.h"
#include "site/secrets.h"

namespace sorvel::site {
namespace {

constexpr std::size_t kMaxFolderBytes = 1024;

bool absoluteOnEitherSystem(std::string_view p) {
    if (!p.empty() && p.front() == '/') return true;
    if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/'))
        return true;
    return p.size() >= 3 && p[0] == '\\' && p[1] == '\\';  // a share
}

constexpr std::int64_t kMinPlanDays = 1;
constexpr std::int64_t kMaxPlanDays = 90;

}  // namespace

Result<std::string> issueCode(Store& store, std::int64_t now) {
    auto code = newCode();
    if (!code) return code.error();
    if (auto e = store.addCode(digestOf(*code), now + kCodeLifetimeSeconds)) return *e;
    return *code;
}

MaybeError checkPlan(std::string_view mode, std::int64_t days) {
    if (mode != "off" && mode != "prepare" && mode != "auto")
        return Error::plain("The plan's mode must be off, prepare or auto.");
    if (days < kMinPlanDays || days > kMaxPlanDays)
        return Error::plain(fmt::format("The interval must be {} to {} days.", kMinPlanDays, kMaxPlanDays));
    return {};
}

MaybeError setPlanOf(Store& store, std::int64_t pcId, const std::string& mode, std::int64_t days) {
    if (auto pc = linkedPc(store, pcId); !pc) return pc.error();
    if (auto e = checkPlan(mode, days)) return e;
    return store.setPlan(pcId, mode, static_cast<int>(days));
}

Result<PcRow> linkedPc(Store& store, std::int64_t pcId) {
    auto pc = store.pc(pcId);
    if (!pc) return pc.error();
    if (!*pc || (*pc)->unlinked) return Error::plain(fmt::format("There is no linked PC with the id {}.", pcId));
    return **pc;
}

Result<JobRow> startCleanup(Store& store, std::int64_t pcId, const std::vector<std::string>& itemIds,
                            std::int64_t now) {
    if (auto pc = linkedPc(store, pcId); !pc) return pc.error();
    if (itemIds.empty()) return Error::plain("Tick at least one category.");
    auto text = currentRuleSet(store);
    if (!text) return text.error();
    Rules rules;
    auto parsed = json::parse(*text);
    if (!parsed) return parsed.error();
    if (auto err = json::fromValue(*parsed, rules, false, "rules")) return *err;
    std::set<std::string> known;
    for (const auto& r : rules.system) known.insert(r.id);
    std::set<std::string> seen;
    for (const auto& id : itemIds) {
        if (!known.count(id)) return Error::plain(fmt::format("\"{}\" is not a category of the rule set.", id));
        if (!seen.insert(id).second) return Error::plain(fmt::format("\"{}\" is ticked twice.", id));
    }
    auto jobId = newJobId();
    if (!jobId) return jobId.error();
    auto job = store.addJob(pcId, *jobId, itemIds, now);
    if (!job) return job.error();
    if (!*job) return Error::plain("A clean-up is already waiting for this PC; it runs at the PC's next check.");
    return **job;
}

MaybeError setBackupFolder(Store& store, std::int64_t pcId, const std::string& folder) {
    if (auto pc = linkedPc(store, pcId); !pc) return pc.error();
    if (folder.size() > kMaxFolderBytes)
        return Error::plain(fmt::format("A backup folder holds at most {} bytes.", kMaxFolderBytes));
    if (std::any_of(folder.begin(), folder.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return Error::plain("A backup folder cannot hold control characters.");
    if (!folder.empty() && !absoluteOnEitherSystem(folder))
        return Error::plain("The backup folder must be a full path, such as D:\\Backups or /srv/backups.");
    return store.setBackupDir(pcId, folder);
}

}  // namespace sorvel::site
