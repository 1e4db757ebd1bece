#include "cleanup/undo_record.h"

#include <zip.h>

#include <algorithm>

#include "core/files.h"
#include "cleanup/backup.h"
#include "cleanup/walk.h"
#include "platform/platform.h"

namespace sorvel {
namespace {

// Where a selected file was: its walk root and the folders below it.
UndoFolder folderOf(const Cand& file) {
    UndoFolder f;
    const Trail* t = file.folder.get();
    for (; t && t->parent; t = t->parent.get()) f.below.push_back(t->name);
    std::reverse(f.below.begin(), f.below.end());
    f.root = t ? t->name : std::string();
    return f;
}

std::string recordPath() { return dataFile(kUndoRecordFile); }

MaybeError saveUndoRecord(const UndoRecord& record) {
    MaybeError err = platform::writeFile(recordPath(), json::encode(record), kFileMode);
    if (!err) err = platform::syncFolder(dataDir());
    return err;
}

}  // namespace

Result<UndoArchive> noteArchive(const std::string& category, const std::string& path, const std::vector<Cand>& files) {
    auto file = platform::RandomAccessFile::openForReading(path);
    if (!file) return file.error();
    auto size = file->size();
    if (!size) return size.error();
    const ArchiveBytes bytes{[&file](std::int64_t at, char* buf, std::size_t n) { return file->readAt(at, buf, n); },
                             *size};
    zip_t* za = openArchiveReader(bytes);
    if (!za) return Error::plain("the archive cannot be read: " + path);
    UndoArchive out{category, path, {}, {}};
    const zip_int64_t n = zip_get_num_entries(za, 0);
    bool same = n == static_cast<zip_int64_t>(files.size());
    for (zip_int64_t i = 0; same && i < n; ++i) {
        const Cand& c = files[static_cast<std::size_t>(i)];
        zip_stat_t st;
        zip_stat_init(&st);
        same = zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) == 0 &&
               (st.valid & ZIP_STAT_NAME) && (st.valid & ZIP_STAT_CRC) && (st.valid & ZIP_STAT_SIZE) &&
               archiveEntryName(i, c.name()) == st.name && st.size == static_cast<zip_uint64_t>(c.size);
        if (!same) break;
        UndoFolder folder = folderOf(c);
        auto at = std::find(out.folders.begin(), out.folders.end(), folder);
        if (at == out.folders.end()) at = out.folders.insert(at, std::move(folder));
        out.files.push_back({at - out.folders.begin(), std::string(c.name()), c.size, static_cast<std::int64_t>(st.crc),
                             c.stamp.modifiedSec, c.stamp.modifiedNsec});
    }
    zip_discard(za);
    if (!same) return Error::plain("the archive does not hold the files backed up: " + path);
    return out;
}

Result<UndoRecord> loadUndoRecord() {
    UndoRecord record;
    const std::string path = recordPath();
    auto info = platform::pathInfo(path, false);
    if (!info) return record;
    if (info->kind != platform::EntryKind::RegularFile || info->size > kMaxUndoRecordBytes)
        return Error::plain(path + " is not a record this program wrote");
    auto text = platform::readFile(path);
    if (!text) return text.error();
    if (auto err = json::decode(*text, record)) return *err;
    return record;
}

MaybeError recordUndoJob(const UndoJob& job) {
    auto loaded = loadUndoRecord();
    // A damaged record is replaced: what it held cannot be used either way,
    // and the newest job can still be taken back.
    UndoRecord record = loaded ? std::move(*loaded) : UndoRecord{};
    std::erase_if(record.jobs, [&](const UndoJob& j) { return j.job == job.job; });
    record.jobs.push_back(job);
    if (record.jobs.size() > kUndoJobsKept)
        record.jobs.erase(record.jobs.begin(), record.jobs.end() - static_cast<std::ptrdiff_t>(kUndoJobsKept));
    // Each job's share of the record, measured once: "{"jobs":[" and "]}",
    // and a comma between jobs.
    std::vector<std::int64_t> sizes;
    std::int64_t total = 11;
    for (const auto& j : record.jobs) total += sizes.emplace_back(static_cast<std::int64_t>(json::encode(j).size()) + 1);
    std::size_t drop = 0;
    while (drop < sizes.size() && total > kMaxUndoRecordBytes) total -= sizes[drop++];
    if (drop == record.jobs.size()) return Error::plain("the clean-up is too large to keep what it needs to be taken back");
    record.jobs.erase(record.jobs.begin(), record.jobs.begin() + static_cast<std::ptrdiff_t>(drop));
    return saveUndoRecord(record);
}

MaybeError markRestored(const std::string& jobId, std::int64_t at) {
    auto record = loadUndoRecord();
    if (!record) return record.error();
    for (auto& j : record->jobs)
        if (j.job == jobId) j.restoredAt = at;
    return saveUndoRecord(*record);
}

bool undoable(const UndoRecord& record, const std::string& jobId) {
    for (const auto& j : record.jobs) {
        if (j.job != jobId) continue;
        if (!j.complete || j.archives.empty()) return false;
        return std::all_of(j.archives.begin(), j.archives.end(), [](const UndoArchive& a) {
            auto info = platform::pathInfo(a.path, false);
            return info && info->kind == platform::EntryKind::RegularFile;
        });
    }
    return false;
}

bool undoableNow(const std::string& jobId) {
    auto record = loadUndoRecord();
    return record && undoable(*record, jobId);
}

std::int64_t bytesOf(const UndoJob& job) {
    std::int64_t total = 0;
    for (const auto& a : job.archives)
        for (const auto& f : a.files) total += f.size;
    return total;
}

}  // namespace sorvel
