/*
 * Checks what is asked for a PC and hands it to the store, with each refusal worded for a person
 * to read. The functions that act on one PC go through linkedPc first, so an unlinked PC is turned
 * away before its other input is looked at. startCleanup also reads the rule set through
 * currentRules and asks neverCleanedWhy about the ticked ids. Nothing is kept here between calls:
 * the state lives in the Store, and its answer at the write settles whether a job was added or
 * cancelled.
 */
#include "site/actions.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>

#include "cleanup/methods.h"
#include "cleanup/records.h"
#include "site/rule_set.h"
#include "site/secrets.h"

namespace sorvel::site {
namespace {

constexpr std::size_t kMaxFolderBytes = 1024;

constexpr std::string_view kLinuxExample = "/srv/backups";
constexpr std::string_view kWindowsExample = "D:\\Backups";
constexpr std::string_view kShareExample = "\\\\server\\share\\backups";
constexpr std::string_view kEitherExample = "D:\\Backups or /srv/backups";

// These end the sentence that startCleanup builds after a colon, hence no capital and no full
// stop.
constexpr std::string_view kAdvancedWhy = "not cleaned by jobs (advanced: done by hand on the PC)";
constexpr std::string_view kSettingsWhy = "not cleaned by jobs (done in Windows Settings, Storage)";
constexpr std::string_view kMeasuredWhy = "only measured (empty it from the desktop)";

constexpr std::string_view kCleanupWaiting = "A clean-up is already waiting for this PC";
constexpr std::string_view kUndoWaiting = "An undo is already waiting for this PC";

bool isSep(char c) { return c == '\\' || c == '/'; }

bool linuxFullPath(std::string_view p) { return !p.empty() && p.front() == '/'; }

// "X:\..." or "\\server\share\...", as Windows reads a full path.
bool windowsFullPath(std::string_view p) {
    // isalpha is undefined for a negative char, hence the cast. D:\Backups passes; D:Backups does
    // not, as its third character is no separator and Windows would read it from the drive's
    // current folder.
    if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && isSep(p[2])) return true;
    if (p.size() < 5 || !isSep(p[0]) || !isSep(p[1]) || isSep(p[2])) return false;
    const std::size_t server = p.find_first_of("\\/", 2);
    return server != std::string_view::npos && server + 1 < p.size() && !isSep(p[server + 1]);
}

constexpr std::int64_t kMinPlanDays = 1;
constexpr std::int64_t kMaxPlanDays = 90;

}  // namespace

Result<std::string> issueCode(Store& store, std::int64_t now) {
    auto code = newCode();
    if (!code) return code.error();
    // Stored before it is returned: a code whose digest could not be saved is never handed out.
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
    // checkPlan has bounded the days to 1 to 90 by now, so the cast to int loses nothing; keep
    // that order.
    return store.setPlan(pcId, mode, static_cast<int>(days));
}

Result<PcRow> linkedPc(Store& store, std::int64_t pcId) {
    auto pc = store.pc(pcId);
    if (!pc) return pc.error();
    // The store answers in two layers: an error when the read failed, an empty value when it has
    // no such row. A row can outlive its link, so the flag is checked too.
    if (!*pc || (*pc)->unlinked) return Error::plain(fmt::format("There is no linked PC with the id {}.", pcId));
    return **pc;
}

bool knownSystem(std::string_view system) { return system == kSystemLinux || system == kSystemWindows; }

Result<Rules> currentRules(Store& store) {
    auto text = currentRuleSet(store);
    if (!text) return text.error();
    Rules rules;
    auto parsed = json::parse(*text);
    if (!parsed) return parsed.error();
    if (auto err = json::fromValue(*parsed, rules, false, "rules")) return *err;
    return rules;
}

// As the agent's job decides, before it looks at any file.
std::string_view neverCleanedWhy(const Rule& rule) {
    // The method is looked at before the tier, so an advanced rule with the recycle bin's method
    // is reported as only measured.
    if (rule.method == kMethodRecycleBin) return kMeasuredWhy;
    if (rule.method == kMethodWindowsOld || rule.method == kMethodDism || rule.method == kMethodPowercfg)
        return kSettingsWhy;
    if (rule.tier == kTierAdvanced) return kAdvancedWhy;
    return {};
}

std::string waitingRefusal(const JobRow& waiting) {
    return fmt::format("{}: it runs at the PC's next check, or cancel it first.",
                       waiting.restores.empty() ? kCleanupWaiting : kUndoWaiting);
}

Result<JobRow> startCleanup(Store& store, std::int64_t pcId, const std::vector<std::string>& itemIds,
                            std::int64_t now) {
    if (auto pc = linkedPc(store, pcId); !pc) return pc.error();
    if (itemIds.empty()) return Error::plain("Tick at least one category.");
    auto rules = currentRules(store);
    if (!rules) return rules.error();
    // When two rules share an id, the later one wins, as on the PC.
    std::map<std::string, const Rule*> known;
    // The map points into rules->system, which must stay alive and unchanged until the loop below
    // is done.
    for (const auto& r : rules->system) known[r.id] = &r;
    std::set<std::string> seen;
    // The whole selection is checked before a job is added, so one bad id refuses them all. For a,
    // b, a the third insert finds a already there.
    for (const auto& id : itemIds) {
        auto rule = known.find(id);
        if (rule == known.end()) return Error::plain(fmt::format("\"{}\" is not a category of the rule set.", id));
        if (auto why = neverCleanedWhy(*rule->second); !why.empty())
            return Error::plain(fmt::format("\"{}\" cannot be cleaned by a job: {}.", categoryName(*rules, id), why));
        if (!seen.insert(id).second) return Error::plain(fmt::format("\"{}\" is ticked twice.", id));
    }
    auto jobId = newJobId();
    if (!jobId) return jobId.error();
    auto job = store.addJob(pcId, *jobId, itemIds, now);
    if (!job) return job.error();
    if (*job) return **job;
    // An empty answer from addJob is taken to mean that another job is waiting, so that job is
    // read to say whether it is a clean-up or an undo.
    auto waiting = store.waitingJob(pcId);
    if (!waiting) return waiting.error();
    // Gone again between the two reads: the next try may well go through.
    if (!*waiting) return Error::plain(std::string(kCleanupWaiting) + ". Try again.");
    return Error::plain(waitingRefusal(**waiting));
}

MaybeError cancelWaitingJob(Store& store, std::int64_t pcId, const std::string& jobId) {
    if (auto pc = linkedPc(store, pcId); !pc) return pc.error();
    auto done = store.cancelJob(pcId, jobId);
    if (!done) return done.error();
    switch (*done) {
    case CancelOutcome::Cancelled: return {};
    case CancelOutcome::Fetched:
        return Error::plain("The PC has fetched this job already, so it can no longer be cancelled: its result shows "
                            "here once the PC sends it.");
    case CancelOutcome::Done: return Error::plain("This job has run already: there is nothing to cancel.");
    case CancelOutcome::NotFound: break;
    }
    return Error::plain("No such job waits for this PC: it may have been cancelled already.");
}

std::string_view folderExample(std::string_view system) {
    if (system == kSystemLinux) return kLinuxExample;
    if (system == kSystemWindows) return kWindowsExample;
    return kEitherExample;
}

MaybeError setBackupFolder(Store& store, std::int64_t pcId, const std::string& folder) {
    auto pc = linkedPc(store, pcId);
    if (!pc) return pc.error();
    if (folder.size() > kMaxFolderBytes)
        return Error::plain(fmt::format("A backup folder holds at most {} bytes.", kMaxFolderBytes));
    // Bytes of a UTF-8 letter beyond ASCII are 0x80 or more, and negative where char is signed:
    // without the cast, 0xC3 would be -61 and pass for a control character.
    if (std::any_of(folder.begin(), folder.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return Error::plain("A backup folder cannot hold control characters.");
    // An empty folder skips the path checks and is stored as it is, which clears the setting.
    if (!folder.empty()) {
        const std::string& system = pc->system;
        if (system == kSystemLinux && !linuxFullPath(folder))
            return Error::plain(fmt::format(
                "This PC runs Linux: the backup folder must be a full path that starts with /, such as {}.",
                kLinuxExample));
        if (system == kSystemWindows && !windowsFullPath(folder))
            return Error::plain(fmt::format(
                "This PC runs Windows: the backup folder must be a full path with its drive, such as {}, or a "
                "share, such as {}.",
                kWindowsExample, kShareExample));
        // While the PC's system is not known either form will do; a known one has had its own
        // check above.
        if (!knownSystem(system) && !linuxFullPath(folder) && !windowsFullPath(folder))
            return Error::plain(fmt::format("The backup folder must be a full path, such as {}.", kEitherExample));
    }
    return store.setBackupDir(pcId, folder);
}

}  // namespace sorvel::site
