#include "workflows/self_update.h"

#include <charconv>
#include <optional>
#include <limits>
#include <vector>

#include "core/connection.h"
#include "core/files.h"
#include "core/fmt_bytes.h"
#include "core/log.h"
#include "core/version.h"
#include "core/json_record.h"
#include "platform/platform.h"
#include "server/endpoints.h"
#include "workflows/install.h"
#include "workflows/tracker.h"

namespace sorvel {
namespace {

constexpr std::size_t kFingerprintLength = 64;
constexpr std::string_view kNewSuffix = ".new";
constexpr std::string_view kOldSuffix = ".old";

constexpr const char* kDetailsMissing = "Could not get the update details";
constexpr const char* kDownloadFailed = "Download failed";
constexpr const char* kDiskFull = "not enough disk space to download the update";
constexpr const char* kNotSaved = "could not save the update: %v";
constexpr const char* kDataFolderUnwritable = "the data folder cannot be written: %v";

// What the swap is about to do, written before it: at the next start it
// tells the two files beside the installed path from anything else that
// may bear their names.
struct SwapRecord {
    std::string oldSha256;  // the program that stood at the installed path; empty when none
    std::string newSha256;  // the verified download
    static constexpr auto fields() {
        return std::tuple{json::field("old", &SwapRecord::oldSha256), json::field("new", &SwapRecord::newSha256)};
    }
};

std::string fileSha256(const std::string& path) {
    auto bytes = platform::readFile(path);
    if (!bytes) return {};
    platform::Sha256 d;
    d.update(*bytes);
    return d.hexDigest();
}

bool isRegularFile(const std::string& path) {
    auto info = platform::pathInfo(path, false);
    return info && info->kind == platform::EntryKind::RegularFile;
}

std::int64_t versionPiece(std::string_view piece) {
    std::string_view digits = piece;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return 0;
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data() + (piece[0] == '+' ? 1 : 0), piece.data() + piece.size(), n);
    if (ec == std::errc::result_out_of_range)
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    (void)end;
    return n;
}

std::vector<std::string_view> versionPieces(std::string_view v) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    for (;;) {
        std::size_t dot = v.find('.', at);
        pieces.push_back(v.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    return pieces;
}

}  // namespace

Result<Download> downloadFile(const std::string& url, const std::string& path) {
    Download d;
    platform::Sha256 digest;
    std::optional<platform::AppendFile> file;
    auto open = [&] {
        // Executable from the start, so that the swap installs a runnable file.
        auto created = platform::AppendFile::create(path, kProgramMode);
        if (created) file = std::move(*created);
        else d.fileError = created.error();
    };

    platform::HttpRequest req;
    req.url = url;
    req.timeout = kDownloadTimeout;
    req.maxBody = kMaxDownloadBytes;
    req.onResponse = [&](int status) {
        if (status != 200) return false;
        open();
        return file.has_value();
    };
    req.onBody = [&](std::string_view piece) {
        if (!file) return false;
        // A failed write ends the copy, and the file is no download at all.
        if (auto err = file->append(piece)) {
            d.writeError = err;
            return false;
        }
        digest.update(piece);
        d.bytes += static_cast<std::int64_t>(piece.size());
        return true;
    };
    auto answer = platform::httpSend(req);
    // Only what reached the disk whole counts as downloaded.
    if (file && !d.writeError) d.writeError = file->finish();
    if (d.writeError) return d;
    if (!answer) return answer.error();
    d.status = answer->status;
    // An empty 200 body never asked for the file; it is created all the same.
    if (d.status == 200 && !file && !d.fileError) {
        open();
        if (file) d.writeError = file->finish();
    }
    d.sha256 = digest.hexDigest();
    return d;
}

bool newer(std::string_view a, std::string_view b) {
    const auto pa = versionPieces(a), pb = versionPieces(b);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::int64_t x = i < pa.size() ? versionPiece(pa[i]) : 0;
        const std::int64_t y = i < pb.size() ? versionPiece(pb[i]) : 0;
        if (x != y) return x > y;
    }
    return false;
}

void checkUpdate() {
    ClientInfo info;
    if (getClientInfo(info)) return;
    if (!info.available || !newer(info.version, kVersion)) return;
    logf("update available: %s (this is %s)", info.version, std::string(kVersion));
    tracker().set([&](Status& s) { s.update = info.version; });
}

void updateFlow() {
    tracker().set([](Status& s) {
        s.phase = phase::kWorking;
        s.title = "Updating Sorvel";
        s.message = "Downloading the new version.";
        s.error.clear();
    });
    tracker().plan({{stepId::kDownload, "Downloading the new version"},
                    {stepId::kVerify, "Checking its fingerprint"},
                    {stepId::kSwap, "Installing and restarting"}});

    ClientInfo info;
    if (auto err = getClientInfo(info)) {
        tracker().step(stepId::kDownload, state::kError, kDetailsMissing);
        fail("Update failed", Error::plain(formatf("update info: %v", *err)));
        return;
    }
    if (info.sha256.size() != kFingerprintLength) {
        tracker().step(stepId::kDownload, state::kError, kDetailsMissing);
        fail("Update failed", Error::plain(kDetailsMissing));
        return;
    }
    tracker().step(stepId::kDownload, state::kActive, "");

    const std::string target = installedExePath();
    const std::string download = target + std::string(kNewSuffix);
    // A link in the download's place goes, never what it leads to; the
    // download is then made as a file of its own.
    if (auto info = platform::pathInfo(download, false); info && info->kind == platform::EntryKind::SymbolicLink) {
        logLine(Level::Warn, "%s was a link, not an update download: removed the link", download);
        (void)platform::removeFile(download);
    }
    auto answer = downloadFile(serverURL() + std::string(kDownloadPath), download);
    if (answer && answer->writeError) {
        (void)platform::removeFile(download);
        const Error& err = *answer->writeError;
        tracker().step(stepId::kDownload, state::kError, kDownloadFailed);
        fail("Update download failed", Error::plain(err.isNoSpace() ? std::string(kDiskFull) : formatf(kNotSaved, err)));
        return;
    }
    if (!answer) {
        tracker().step(stepId::kDownload, state::kError, kDownloadFailed);
        fail("Update download failed", Error::plain(answer.error().text()));
        return;
    }
    if (answer->status != 200) {
        tracker().step(stepId::kDownload, state::kError, kDownloadFailed);
        fail("Update download failed", Error::plain(kDownloadFailed));
        return;
    }
    if (answer->fileError) {
        fail("Update failed", *answer->fileError);
        return;
    }

    tracker().step(stepId::kDownload, state::kDone, fmtBytes(answer->bytes));
    tracker().step(stepId::kVerify, state::kActive, "");
    if (answer->sha256 != info.sha256) {
        (void)platform::removeFile(download);
        tracker().step(stepId::kVerify, state::kError, "The download did not match its fingerprint, so it was discarded");
        fail("Update fingerprint mismatch", Error::plain("sha256 mismatch"));
        return;
    }
    tracker().step(stepId::kVerify, state::kDone, "Matches the published fingerprint");
    tracker().step(stepId::kSwap, state::kActive, "");

    const std::string old = target + std::string(kOldSuffix);
    // Recorded on the disk before anything moves, for the next start.
    const SwapRecord record{isRegularFile(target) ? fileSha256(target) : std::string(), answer->sha256};
    if (auto err = platform::writeFile(dataFile(kUpdateRecordFile), json::encode(record), kFileMode)) {
        fail("Update failed", Error::plain(formatf(kDataFolderUnwritable, *err)));
        return;
    }
    const platform::ProgramSwap swap = platform::replaceProgram(download, target, old);
    if (swap.notInPlace) {
        fail("Update failed", *swap.notInPlace);
        return;
    }
    if (swap.notOnDisk) logLine(Level::Warn, "the update is in place but may not be on the disk yet: %v", *swap.notOnDisk);
    // Until then the scheduled check starts the previous version.
    keepTaskProgram();

    logf("updated to %s, restarting", info.version);
    (void)platform::removeFile(dataFile(kUiFile));
    platform::restartWith(target);
}

void tidyUpdateFiles() {
    const std::string target = installedExePath();
    const std::string download = target + std::string(kNewSuffix);
    const std::string old = target + std::string(kOldSuffix);
    const std::string recordPath = dataFile(kUpdateRecordFile);
    SwapRecord record;
    if (auto text = readLocalFile(recordPath); !text || json::decode(*text, record)) record = SwapRecord{};

    // Only a file that the record names is put in the program's place: a
    // file planted under either name is never run.
    auto putBack = [&](const std::string& from, const std::string& sha, const char* what) {
        if (sha.empty() || !isRegularFile(from) || platform::isLocked(from) || fileSha256(from) != sha) return false;
        if (auto err = platform::renameFile(from, target)) {
            logLine(Level::Error, "the installed program is missing and %s could not be put back: %v", what, *err);
            return false;
        }
        (void)platform::setMode(target, kProgramMode);
        logLine(Level::Warn, "the installed program was missing after an interrupted update: put %s back", what);
        return true;
    };
    if (!platform::pathInfo(target, false)) {
        if (!putBack(old, record.oldSha256, "the previous version") &&
            !putBack(download, record.newSha256, "the verified update") &&
            (platform::pathInfo(old, false) || platform::pathInfo(download, false))) {
            logLine(Level::Warn, "the installed program is missing, and what lies beside it is not a program that "
                                 "this one installed: left as it is");
        }
    }

    // Each is removed only while it is a plain file; `busy` tells whether
    // another process may be writing it still.
    auto leftover = [](const std::string& path, const char* what, bool mayBeBusy) {
        auto info = platform::pathInfo(path, false);
        if (!info) return true;
        if (info->kind != platform::EntryKind::RegularFile) {
            logLine(Level::Warn, "%s is not %s but something else: left as it is", path, what);
            return false;
        }
        if (mayBeBusy && platform::isLocked(path)) return false;
        // A previous version still running somewhere (Windows) goes at a later start.
        return !platform::removeFile(path);
    };
    bool clear = leftover(download, "an update download", true);
    // The previous version is kept until the new one has started once; here
    // it may be a second name of the very program that runs.
    if (platform::executablePath() == target && isRegularFile(target))
        clear = leftover(old, "the previous version", false) && clear;
    else
        clear = !platform::pathInfo(old, false) && clear;
    if (clear) (void)platform::removeFile(recordPath);

    keepTaskProgram();
}

}  // namespace sorvel
