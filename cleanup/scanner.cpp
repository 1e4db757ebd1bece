#include "cleanup/scanner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/format.h"
#include "cleanup/deletion.h"
#include "cleanup/methods.h"
#include "cleanup/utf8.h"
#include "cleanup/walk.h"
#include "cleanup/wildcard.h"

namespace sorvel {
namespace {

constexpr const char* kAdminWhySuffix = " (needs administrator, skipped)";
constexpr const char* kScanLine = "scan %s: %d files, %.1f MB";
constexpr double kBytesPerMegabyte = 1048576.0;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerHour = 3600 * kNanosPerSecond;
// Hours beyond this are absurd; the clamp only keeps the arithmetic exact.
constexpr double kMaxAgeHours = 1e15;

// Wide enough for any modification time and any cut-off, so nothing wraps.
using Nanos = __int128;

std::mutex progressMutex;
ScanProgress progressHook;

ScanProgress currentProgress() {
    std::lock_guard lock(progressMutex);
    return progressHook;
}

// What one rule asks of a file besides its place: its name and its age.
class FileFilter {
public:
    explicit FileFilter(const Rule& rule) : byName_(!rule.include.empty()) {
        for (const auto& p : rule.include)
            if (auto w = Wildcard::compile(utf8::foldCase(p))) include_.push_back(std::move(*w));
        // Whole hours, cut toward zero; taken once, at the start.
        double hours = std::trunc(24.0 * rule.minAgeDays);
        if (std::isnan(hours)) hours = 0;
        hours = std::clamp(hours, -kMaxAgeHours, kMaxAgeHours);
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock().now().time_since_epoch());
        cutoff_ = Nanos(now.count()) - Nanos(static_cast<std::int64_t>(hours)) * kNanosPerHour;
    }

    bool takes(const WalkEntry& e) const {
        if (e.info.kind != platform::EntryKind::RegularFile) return false;
        if (e.underNever()) return false;
        if (byName_ && !nameMatches(e.name)) return false;
        const Nanos modified = Nanos(e.info.modifiedSec) * kNanosPerSecond + e.info.modifiedNsec;
        return modified < cutoff_;
    }

private:
    bool nameMatches(std::string_view name) const {
        const std::string folded = utf8::foldCase(name);
        for (const auto& w : include_)
            if (w.matches(folded)) return true;
        return false;
    }

    bool byName_;
    std::vector<Wildcard> include_;
    Nanos cutoff_ = 0;
};

constexpr const char* kRelativeWarning = "rule %s: a path that is not absolute selects nothing";
constexpr const char* kLeadsInsideWarning = "rule %s: a folder leads into a never-touch folder and is left alone";
constexpr const char* kForeignLinkWarning =
    "rule %s: a link on the way belongs to another account and is not followed";
constexpr const char* kUnreliableWarning =
    "rule %s: a folder on a file system of the kind %s cannot be cleaned safely and is left alone";
constexpr const char* kGoneWarning = "rule %s: a folder could not be resolved and is left alone";
constexpr const char* kPutBackWarning =
    "rule %s: put back %d files that an interrupted clean-up had set aside (%d could not go back yet)";
constexpr const char* kNotOursWarning =
    "rule %s: %d folders named as this program's own are not this account's, or not plain, and are passed over";
constexpr const char* kNotOurMarkerWarning =
    "rule %s: an entry named as the backups' marker is not this account's, or not a plain file, and protects nothing";

// One WARN line per rule and reason, however many roots share it.
class RootWarnings {
public:
    explicit RootWarnings(const Rule& rule) : rule_(rule) {}
    ~RootWarnings() {
        if (relative_) logLine(Level::Warn, kRelativeWarning, rule_.id);
        if (leadsInside_) logLine(Level::Warn, kLeadsInsideWarning, rule_.id);
        if (foreignLink_) logLine(Level::Warn, kForeignLinkWarning, rule_.id);
        if (!unreliable_.empty()) logLine(Level::Warn, kUnreliableWarning, rule_.id, unreliable_);
        if (gone_) logLine(Level::Warn, kGoneWarning, rule_.id);
        if (findings.putBack > 0 || findings.stuck > 0)
            logLine(Level::Warn, kPutBackWarning, rule_.id, findings.putBack, findings.stuck);
        if (findings.notOurs > 0) logLine(Level::Warn, kNotOursWarning, rule_.id, findings.notOurs);
        // The guard and the walk may both meet the same one.
        if (notOurMarker || findings.notOurMarkers > 0) logLine(Level::Warn, kNotOurMarkerWarning, rule_.id);
    }
    RootWarnings(const RootWarnings&) = delete;
    RootWarnings& operator=(const RootWarnings&) = delete;

    void relative() { relative_ = true; }
    void note(RootVerdict v, const std::string& kind) {
        if (v == RootVerdict::LeadsInside) leadsInside_ = true;
        if (v == RootVerdict::ForeignLink) foreignLink_ = true;
        if (v == RootVerdict::Unreliable && unreliable_.empty()) unreliable_ = kind;
        // The rule path was found, yet where it leads cannot be told (a path
        // too long for the system, a folder that went meanwhile).
        if (v == RootVerdict::Gone) gone_ = true;
    }

    WalkFindings findings;
    bool notOurMarker = false;  // met by the guard, on the way to a root

private:
    const Rule& rule_;
    bool relative_ = false, leadsInside_ = false, foreignLink_ = false, gone_ = false;
    std::string unreliable_;  // the first kind met
};

// What the rule selects, made on several tasks: each run of the walk gets a
// Part, and takes those of its files that the rule selects. The parts come
// back in walk order.
template <class Part>
std::vector<Part> selectFiles(const Guard& guard, const Rule& rule) {
    class Run : public WalkSink {
    public:
        explicit Run(const FileFilter& filter) : filter_(filter) {}
        void visit(const WalkEntry& e) override {
            if (filter_.takes(e)) part.take(e);
        }
        Part part;

    private:
        const FileFilter& filter_;
    };
    const FileFilter filter(rule);
    WalkOptions options;
    options.recurse = rule.recurse.value_or(true);
    options.never = &guard.never;
    const NewWalkSink newRun = [&] { return std::make_unique<Run>(filter); };
    std::vector<Part> parts;
    RootWarnings warnings(rule);
    options.findings = &warnings.findings;
    for (const auto& path : rule.paths) {
        if (!platform::isAbsolutePath(expandVars(path))) warnings.relative();
        for (const auto& found : expandRule(path)) {
            // Judged and walked in the same spelling, so that a ".." after a
            // link cannot walk anything but the folder judged.
            const std::string root = walkRootPath(found);
            platform::FileId judged;
            std::string kind;
            const RootVerdict verdict = judgeRoot(guard, root, &judged, &kind, &warnings.notOurMarker);
            warnings.note(verdict, kind);
            if (verdict != RootVerdict::Walk) continue;
            options.rootId = judged;
            for (auto& run : walkRootOnTasks(root, options, kMaxWalkTasks, newRun))
                parts.push_back(std::move(static_cast<Run&>(*run).part));
        }
    }
    return parts;
}

struct Totals {
    std::int64_t bytes = 0, count = 0;
    void take(const WalkEntry& e) {
        bytes += e.info.size;
        ++count;
    }
};

struct Selected {
    CandList files;
    void take(const WalkEntry& e) {
        files.push_back({std::string(e.name), e.info.stamp(), e.folder(), e.info.owner, e.info.group, e.info.mode});
    }
};

// The files kept from a scan for the job after it, at most this many in
// all: beyond that the job selects again rather than holding everything.
constexpr std::size_t kMaxKeptFiles = 1'000'000;

// `keep`, when set, gets the files the rule selects: the walk that sums them
// also lists them.
Item measure(const Rule& rule, const Guard& guard, bool admin, CandList* keep = nullptr,
             std::atomic<std::size_t>* keptSoFar = nullptr) {
    Item item;
    item.id = rule.id;
    item.name = rule.name;
    item.tier = rule.tier;
    item.why = rule.why;
    if (rule.admin && !admin) item.why += kAdminWhySuffix;
    item.admin = rule.admin;

    if (rule.method == kMethodPowercfg) {
        const std::string file = platform::hibernationFile();
        if (!file.empty()) {
            if (auto info = platform::pathInfo(file, true)) {
                item.bytes = info->size;
                item.count = 1;
            }
        }
    } else if (rule.method == kMethodRecycleBin) {
        DirTotals t = sumDir(platform::recycleBinFolder());
        item.bytes = t.bytes;
        item.count = t.files;
    } else if (rule.method == kMethodWindowsOld) {
        for (const auto& path : rule.paths) {
            if (!platform::pathInfo(path, true)) continue;
            DirTotals t = sumDir(path);
            item.bytes += t.bytes;
            item.count += t.files;
        }
    } else if (keep) {
        CandList files;
        for (Selected& part : selectFiles<Selected>(guard, rule)) files.append(std::move(part.files));
        for (const Cand& c : files) item.bytes += c.size();
        item.count = static_cast<std::int64_t>(files.size());
        if (keptSoFar->fetch_add(files.size()) + files.size() <= kMaxKeptFiles) *keep = std::move(files);
    } else {
        // Totals only: the files are summed as the walk meets them, never listed.
        for (const Totals& t : selectFiles<Totals>(guard, rule)) {
            item.bytes += t.bytes;
            item.count += t.count;
        }
    }
    return item;
}

}  // namespace

void setScanProgress(ScanProgress hook) {
    std::lock_guard lock(progressMutex);
    progressHook = std::move(hook);
}

CandList candidates(const Guard& guard, const Rule& rule) {
    std::vector<Selected> parts = selectFiles<Selected>(guard, rule);
    CandList out;
    for (auto& p : parts) out.append(std::move(p.files));
    return out;
}


DirTotals sumDir(const std::string& folder) {
    DirTotals t;
    walkRoot(folder, WalkOptions{}, [&](const WalkEntry& e) {
        if (e.info.kind != platform::EntryKind::RegularFile) return;
        t.bytes += e.info.size;
        ++t.files;
    });
    return t;
}

std::vector<Item> doScan(const Rules& rules, bool admin, const LogFunc& log, KeptSelection* keep) {
    // What a killed deletion left set aside is measured where it belongs.
    recoverSetAsideFiles();
    Guard guard = guardOf(rules);
    protectBackupFolders(guard);
    // The job leaves its backup folder alone too: the files are kept only
    // when that changes nothing (the folder is protected already, as one
    // used before is), so the job finds what it would select itself. Of
    // rules that share an id, the job takes the last.
    std::vector<CandList> kept(keep && (keep->backupDir.empty() || guarded(guard, keep->backupDir)) ? rules.system.size() : 0);
    std::vector<bool> keeping(kept.size());
    if (!kept.empty()) {
        std::map<std::string, std::size_t> last;
        for (std::size_t i = 0; i < rules.system.size(); ++i) last[rules.system[i].id] = i;
        for (const auto& id : keep->ids)
            if (auto it = last.find(id); it != last.end()) keeping[it->second] = true;
    }
    std::atomic<std::size_t> keptFiles{0};
    // The hook stays as it is for the whole scan; one copy serves every task.
    const ScanProgress progress = currentProgress();
    const int total = static_cast<int>(rules.system.size());
    std::vector<std::optional<Item>> slots(rules.system.size());
    std::counting_semaphore<kMaxParallelScans> openSlots(kMaxParallelScans);
    std::atomic<int> finished{0};
    std::vector<std::thread> tasks;

    for (std::size_t i = 0; i < rules.system.size(); ++i) {
        const Rule& rule = rules.system[i];
        if (rule.method == kMethodDism) continue;
        openSlots.acquire();
        auto task = [&, i] {
            const Rule& r = rules.system[i];
            Item item = keeping.empty() || !keeping[i] ? measure(r, guard, admin)
                                                       : measure(r, guard, admin, &kept[i], &keptFiles);
            const std::int64_t count = item.count;
            const double megabytes = static_cast<double>(item.bytes) / kBytesPerMegabyte;
            slots[i] = std::move(item);
            if (log) log(formatf(kScanLine, r.id, count, megabytes));
            if (progress) progress(finished.fetch_add(1) + 1, total, r.name, count);
            openSlots.release();
        };
        try {
            tasks.emplace_back(task);
        } catch (const std::system_error&) {
            task();  // no task to be had: measure on this one
        }
    }
    for (auto& t : tasks) t.join();
    if (keep) {
        keep->files.clear();
        if (keptFiles.load() <= kMaxKeptFiles)
            for (std::size_t i = 0; i < kept.size(); ++i)
                if (keeping[i]) keep->files[rules.system[i].id] = std::move(kept[i]);
    }

    std::vector<Item> items;
    for (auto& slot : slots)
        if (slot) items.push_back(std::move(*slot));
    return items;
}

}  // namespace sorvel
