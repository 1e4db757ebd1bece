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
        auto created = platform::AppendFile::create(path, 0700);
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
        // A failed write ends the copy; the fingerprint then rejects the file.
        if (!file || file->append(piece)) return false;
        digest.update(piece);
        d.bytes += static_cast<std::int64_t>(piece.size());
        return true;
    };
    auto answer = platform::httpSend(req);
    if (!answer) return answer.error();
    d.status = answer->status;
    // An empty 200 body never asked for the file; it is created all the same.
    if (d.status == 200 && !file && !d.fileError) open();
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
    auto answer = downloadFile(serverURL() + std::string(kDownloadPath), download);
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
    (void)platform::removeFile(old);
    (void)platform::renameFile(target, old);  // there may be no installed copy yet
    if (auto err = platform::renameFile(download, target)) {
        (void)platform::renameFile(old, target);
        fail("Update failed", *err);
        return;
    }

    logf("updated to %s, restarting", info.version);
    (void)platform::removeFile(dataFile(kUiFile));
    platform::restartWith(target);
}

}  // namespace sorvel
