// What this PC keeps to take a clean-up back: a short list of the recent
// jobs (the index), and for each job a note of its own with the archives it
// wrote and, for every entry, where its file was, whose it was and its
// digest. Kept in the data directory, readable by the user alone, never sent
// anywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_record.h"
#include "cleanup/scanner.h"
#include "platform/error.h"

namespace sorvel {

inline constexpr std::string_view kUndoRecordFile = "undo.json";
// One note per job, in this folder of the data directory.
inline constexpr std::string_view kUndoNotesFolder = "undo";
// The newest jobs kept; older ones drop out.
inline constexpr std::size_t kUndoJobsKept = 20;
// The index holds no file lists: it stays small whatever the jobs deleted.
inline constexpr std::int64_t kMaxUndoRecordBytes = 8 * 1024 * 1024;
// What the notes may take on the disk together (some 200 bytes for each
// file deleted, so about a million files): the oldest jobs go first.
inline constexpr std::int64_t kUndoNotesBudgetBytes = 256 * 1024 * 1024;

// Names in the record are kept exactly: a name that is not UTF-8 (a name of
// bytes, as Linux allows) is written as a NUL, which no name holds, and the
// bytes in hexadecimal digits.
std::string keptName(std::string_view name);
std::string nameFromKept(std::string_view kept);

// One entry of an archive: entry i holds the file named here, in the folder
// `folder` of the archive's list.
struct UndoFile {
    std::int64_t folder = 0;
    std::string name;  // as keptName writes it
    std::int64_t size = 0;
    std::int64_t crc = 0;  // the archive's CRC-32 of the entry, as written
    std::int64_t modifiedSec = 0;
    std::int64_t modifiedNsec = 0;
    std::string sha256;  // of the entry as the backup read it back
    // Whose it was and its permission bits, when `owned` (a missing key
    // reads as zero, which is an account too).
    bool owned = false;
    std::int64_t owner = 0, group = 0, mode = 0;
    // Short keys: a note holds one of these for every file a job deleted.
    static constexpr auto fields() {
        return std::tuple{json::field("d", &UndoFile::folder),       json::field("n", &UndoFile::name),
                          json::field("s", &UndoFile::size),         json::field("c", &UndoFile::crc),
                          json::field("t", &UndoFile::modifiedSec),  json::field("ns", &UndoFile::modifiedNsec),
                          json::field("h", &UndoFile::sha256),       json::field("k", &UndoFile::owned),
                          json::field("o", &UndoFile::owner),
                          json::field("g", &UndoFile::group),        json::field("m", &UndoFile::mode)};
    }
};

// Whose a folder was and its permission bits, when `known`.
struct UndoOwner {
    bool known = false;
    std::int64_t owner = 0, group = 0, mode = 0;
    static constexpr auto fields() {
        return std::tuple{json::field("k", &UndoOwner::known), json::field("o", &UndoOwner::owner),
                          json::field("g", &UndoOwner::group), json::field("m", &UndoOwner::mode)};
    }
    bool operator==(const UndoOwner&) const = default;
};

// A folder that files came from: a root of the category, then the folders
// below it one element each (as keptName writes them), and whose each was.
struct UndoFolder {
    std::string root;
    std::vector<std::string> below;
    UndoOwner rootOwner;
    std::vector<UndoOwner> owners;  // one for each element of `below`
    static constexpr auto fields() {
        return std::tuple{json::field("root", &UndoFolder::root), json::field("below", &UndoFolder::below),
                          json::field("ro", &UndoFolder::rootOwner), json::field("bo", &UndoFolder::owners)};
    }
    bool operator==(const UndoFolder&) const = default;
};

struct UndoArchive {
    std::string category;
    std::string path;  // as keptName writes it
    std::vector<UndoFolder> folders;
    std::vector<UndoFile> files;  // in entry order; in the index: none
    std::int64_t entries = 0;     // files.size(), kept in the index too
    std::int64_t bytes = 0;       // their sizes together
    std::string name;             // the category's name in the rule set; empty in older records
    static constexpr auto fields() {
        return std::tuple{json::field("category", &UndoArchive::category), json::field("path", &UndoArchive::path),
                          json::field("folders", &UndoArchive::folders), json::field("files", &UndoArchive::files),
                          json::field("entries", &UndoArchive::entries), json::field("bytes", &UndoArchive::bytes),
                          json::field("name", &UndoArchive::name)};
    }
};

struct UndoJob {
    std::string job;
    std::int64_t at = 0;  // Unix seconds of the clean-up
    // Every file the job deleted lies in these archives.
    bool complete = false;
    std::int64_t restoredAt = 0;  // when it was put back whole; 0 while not
    // The website has heard of that undo (it asked for it, or was told since).
    bool undoneTold = false;
    std::vector<std::string> neverTouch;  // the rule set's, as the job had it
    std::vector<UndoArchive> archives;
    // The archives' file lists are in the job's own note; false only in
    // records of earlier versions, which kept them here.
    bool noted = false;
    static constexpr auto fields() {
        return std::tuple{json::field("job", &UndoJob::job),
                          json::field("at", &UndoJob::at),
                          json::field("complete", &UndoJob::complete),
                          json::field("restoredAt", &UndoJob::restoredAt),
                          json::field("undoneTold", &UndoJob::undoneTold),
                          json::field("neverTouch", &UndoJob::neverTouch),
                          json::field("archives", &UndoJob::archives),
                          json::field("noted", &UndoJob::noted)};
    }
};

struct UndoRecord {
    std::vector<UndoJob> jobs;  // oldest first; archives without their file lists
    static constexpr auto fields() { return std::tuple{json::field("jobs", &UndoRecord::jobs)}; }
};

// One archive's file list as a restore holds it: a few fixed-size values
// for each file, names and folders' elements in one text, whose-it-was
// values listed once, and digests as their 32 bytes; what a record keeps
// in its own form (kept names) is held as the names they stand for.
class UndoEntries {
public:
    static constexpr std::uint32_t kNoFolder = 0xFFFFFFFF;
    enum class Digest : std::uint8_t { None, Sha256, Unmatchable };
    struct File {
        std::int64_t size = 0, crc = 0, modifiedSec = 0;
        std::uint32_t folder = kNoFolder;
        std::uint32_t nameAt = 0, nameLength = 0;
        std::int32_t modifiedNsec = 0;
        std::uint32_t owner = 0;  // in owners(); 0: not recorded
        Digest digest = Digest::None;
        std::array<unsigned char, 32> sha256{};
    };
    struct Element {
        std::uint32_t nameAt = 0, nameLength = 0;
        std::uint32_t owner = 0;
    };
    struct Folder {
        Element root;
        std::uint32_t firstBelow = 0, below = 0;  // in elements()
    };

    void add(const UndoFile& f);
    void add(const UndoFolder& f);
    // Room for this many files at once, so that a long list is never held
    // twice while it grows.
    void reserve(std::size_t files) { files_.reserve(files); }
    std::size_t size() const { return files_.size(); }
    const File& file(std::size_t i) const { return files_[i]; }
    std::string_view name(const File& f) const { return text(f.nameAt, f.nameLength); }
    std::string_view name(const Element& e) const { return text(e.nameAt, e.nameLength); }
    const Folder* folder(std::uint32_t i) const { return i < folders_.size() ? &folders_[i] : nullptr; }
    const Element& below(const Folder& f, std::uint32_t k) const { return elements_[f.firstBelow + k]; }
    UndoOwner owner(std::uint32_t i) const { return owners_[i]; }

private:
    std::string_view text(std::uint32_t at, std::uint32_t n) const { return std::string_view(text_).substr(at, n); }
    Element element(std::string_view kept, const UndoOwner& owner);
    std::uint32_t ownerIndex(const UndoOwner& o);
    std::string text_;
    std::vector<File> files_;
    std::vector<Folder> folders_;
    std::vector<Element> elements_;
    std::vector<UndoOwner> owners_{UndoOwner{}};
};

// A job as a restore reads it: the job with its archives' lists left out,
// and those lists, one for each archive, in the compact form above.
struct UndoPlan {
    UndoJob job;
    std::vector<UndoEntries> entries;
};

// What the archive at `path` holds for the files backed up into it, in the
// order they were given, with the digests the backup read back; an error
// when the archive does not hold exactly those files.
Result<UndoArchive> noteArchive(const std::string& category, const std::string& path, const CandList& files,
                                const std::vector<std::string>& sha256);

// The index; empty when there is none. An error when there is one that
// cannot be read whole.
Result<UndoRecord> loadUndoRecord();
// The whole of one job, its note read: nothing when the index has no such
// job; an error when the index or the note cannot be read whole.
Result<std::optional<UndoJob>> loadUndoJob(const std::string& jobId);
// As loadUndoJob, the note read as a stream straight into the compact
// lists: what a restore holds grows by some hundred bytes for each file.
Result<std::optional<UndoPlan>> loadUndoPlan(const std::string& jobId);
// Puts the job in the record (its note first, replacing an earlier one of
// the same id), then keeps the newest kUndoJobsKept whose notes fit the
// budget. An error when the job itself is not kept. An index that cannot be
// read is set aside under a name of its own, with a WARN line, never
// replaced unread.
MaybeError recordUndoJob(UndoJob job, std::int64_t budget = kUndoNotesBudgetBytes);
// Notes that the job was put back whole; `siteKnows` when the website asked
// for it, so that nobody needs to tell it.
MaybeError markRestored(const std::string& jobId, std::int64_t at, bool siteKnows);
// The jobs put back whole on this PC that the website has not heard of yet.
std::vector<std::string> undoneUntold();
// The website now knows that the job was put back.
MaybeError markUndoneTold(const std::string& jobId);

// The job can be taken back: its record is there and complete, names at
// least one archive, and every archive still exists.
bool undoable(const UndoRecord& record, const std::string& jobId);
bool undoableNow(const std::string& jobId);

// The archive's bytes, for the size of a listing.
std::int64_t bytesOf(const UndoJob& job);

}  // namespace sorvel
