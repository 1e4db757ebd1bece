// What this PC keeps to take a clean-up back: for each recent job, the
// archives it wrote and, for every entry, where its file was. Kept in the
// data directory, readable by the user alone, never sent anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_record.h"
#include "cleanup/scanner.h"
#include "platform/error.h"

namespace sorvel {

inline constexpr std::string_view kUndoRecordFile = "undo.json";
// The newest jobs kept; older ones drop out, and so does the oldest while
// the record would pass its size limit.
inline constexpr std::size_t kUndoJobsKept = 20;
// Unlike the data folder's other files, the record grows with the files a
// job deleted (some 80 bytes each): this bound holds about 100,000 of them,
// and what reading it costs in memory stays bounded too.
inline constexpr std::int64_t kMaxUndoRecordBytes = 8 * 1024 * 1024;

// One entry of an archive: entry i holds the file named here, in the folder
// `folder` of the archive's list.
struct UndoFile {
    std::int64_t folder = 0;
    std::string name;
    std::int64_t size = 0;
    std::int64_t crc = 0;  // the archive's CRC-32 of the entry, as written
    std::int64_t modifiedSec = 0;
    std::int64_t modifiedNsec = 0;
    // Short keys: a record holds one of these for every file a job deleted.
    static constexpr auto fields() {
        return std::tuple{json::field("d", &UndoFile::folder), json::field("n", &UndoFile::name),
                          json::field("s", &UndoFile::size),   json::field("c", &UndoFile::crc),
                          json::field("t", &UndoFile::modifiedSec), json::field("ns", &UndoFile::modifiedNsec)};
    }
};

// A folder that files came from: a root of the category, then the folders
// below it one element each.
struct UndoFolder {
    std::string root;
    std::vector<std::string> below;
    static constexpr auto fields() {
        return std::tuple{json::field("root", &UndoFolder::root), json::field("below", &UndoFolder::below)};
    }
    bool operator==(const UndoFolder&) const = default;
};

struct UndoArchive {
    std::string category;
    std::string path;
    std::vector<UndoFolder> folders;
    std::vector<UndoFile> files;  // in entry order
    static constexpr auto fields() {
        return std::tuple{json::field("category", &UndoArchive::category), json::field("path", &UndoArchive::path),
                          json::field("folders", &UndoArchive::folders), json::field("files", &UndoArchive::files)};
    }
};

struct UndoJob {
    std::string job;
    std::int64_t at = 0;  // Unix seconds of the clean-up
    // Every file the job deleted lies in these archives.
    bool complete = false;
    std::int64_t restoredAt = 0;  // when it was put back whole; 0 while not
    std::vector<std::string> neverTouch;  // the rule set's, as the job had it
    std::vector<UndoArchive> archives;
    static constexpr auto fields() {
        return std::tuple{json::field("job", &UndoJob::job),         json::field("at", &UndoJob::at),
                          json::field("complete", &UndoJob::complete), json::field("restoredAt", &UndoJob::restoredAt),
                          json::field("neverTouch", &UndoJob::neverTouch), json::field("archives", &UndoJob::archives)};
    }
};

struct UndoRecord {
    std::vector<UndoJob> jobs;  // oldest first
    static constexpr auto fields() { return std::tuple{json::field("jobs", &UndoRecord::jobs)}; }
};

// What the archive at `path` holds for the files backed up into it, in the
// order they were given; an error when the archive does not hold exactly
// those files.
Result<UndoArchive> noteArchive(const std::string& category, const std::string& path, const std::vector<Cand>& files);

// The record; empty when there is none. An error when there is one that
// cannot be read whole.
Result<UndoRecord> loadUndoRecord();
// Puts the job in the record (replacing an earlier note of the same id),
// then keeps the newest kUndoJobsKept that fit the size limit. An error when
// the job itself is not kept.
MaybeError recordUndoJob(const UndoJob& job);
// Notes that the job was put back whole.
MaybeError markRestored(const std::string& jobId, std::int64_t at);

// The job can be taken back: its record is there and complete, names at
// least one archive, and every archive still exists.
bool undoable(const UndoRecord& record, const std::string& jobId);
bool undoableNow(const std::string& jobId);

// The archive's bytes, for the size of a listing.
std::int64_t bytesOf(const UndoJob& job);

}  // namespace sorvel
