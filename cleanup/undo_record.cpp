/*
 * Keeps what is needed to put a clean-up's deleted files back: one index of recent jobs, and for
 * each job a JSON note with its file lists. When a job is recorded, its archives are matched entry
 * by entry with the files that went in, then the note is written, then the index, and last the
 * notes of jobs that dropped out are removed. A load goes the other way, from the index to the
 * note, either decoded whole or streamed into compact lists. The index is read from disk at each
 * call and written back whole after a change. Whether a job was restored is current only in the
 * index, so the loaders lay those fields over the note's.
 */
#include "cleanup/undo_record.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <streambuf>
#include <unordered_map>

#include "core/clock.h"
#include "core/files.h"
#include "core/format.h"
#include "core/log.h"
#include "core/utf8.h"
#include "cleanup/backup.h"
#include "cleanup/walk.h"
#include "platform/platform.h"

namespace sorvel {
namespace {

constexpr char kBytesMark = '\0';
constexpr const char* kDamagedAside = "%s-%d";
constexpr const char* kRecordSetAsideWarning =
    "%s cannot be read (%v) and was set aside as %s: the clean-ups it named can no longer be taken back";
constexpr const char* kRecordNotSetAsideWarning = "%s cannot be read (%v) and could not be set aside: %v";
constexpr std::string_view kNoteSuffix = ".json";
// A file's record in a note takes at least this much: its digest alone 64.
constexpr std::int64_t kLeastNoteBytesPerFile = 64;

// Steps by the length of each decoded rune and stops at the first malformed one. An empty name
// passes, so keptName leaves it empty.
bool validUtf8(std::string_view s) {
    for (std::size_t at = 0; at < s.size();) {
        const utf8::Rune r = utf8::decode(s.substr(at));
        if (r.value >= utf8::kInvalidBase) return false;
        at += r.length;
    }
    return true;
}

// A negative owner in a trail means that none was read. The result then has `known` false, because
// a plain 0 would name a real account.
UndoOwner ownerOf(const Trail& t) {
    if (t.owner < 0) return {};
    return {true, t.owner, t.group, t.mode};
}

// Where a selected file was: its walk root and the folders below it.
UndoFolder folderOf(const Cand& file) {
    // A trail links each folder to its parent, and the element without a parent is the walk root.
    // The walk therefore meets the innermost folder first: for a file in root/a/b it collects b,
    // then a, and the two lists are reversed together so that owners[k] still belongs to below[k].
    UndoFolder f;
    const Trail* t = file.folder.get();
    for (; t && t->parent; t = t->parent.get()) {
        f.below.push_back(keptName(t->name));
        f.owners.push_back(ownerOf(*t));
    }
    std::reverse(f.below.begin(), f.below.end());
    std::reverse(f.owners.begin(), f.owners.end());
    // Null only when the file had no trail at all; the root then stays empty and its owner
    // unknown.
    if (t) {
        f.root = keptName(t->name);
        f.rootOwner = ownerOf(*t);
    }
    return f;
}

std::string recordPath() { return dataFile(kUndoRecordFile); }
std::string notesFolder() { return dataFile(kUndoNotesFolder); }

// A job's note is named for a digest of its id: the server's ids may hold
// anything, a file name may not.
std::string noteName(const std::string& jobId) {
    // The same id gives the same name each time, so recording a job again overwrites its own note,
    // and the loaders find the note from the id alone.
    platform::Sha256 sha;
    sha.update(jobId);
    return sha.hexDigest() + std::string(kNoteSuffix);
}

std::string notePath(const std::string& jobId) { return platform::joinPath(notesFolder(), noteName(jobId)); }

MaybeError saveIndex(const UndoRecord& record) {
    // The folder is synced only once the file is written, so that the file's entry in the folder
    // reaches the disk too. The first failure of the two is returned.
    MaybeError err = platform::writeFile(recordPath(), json::encode(record), kFileMode);
    if (!err) err = platform::syncFolder(dataDir());
    return err;
}

// The job as the index keeps it: what a listing needs, no file lists.
UndoJob summaryOf(UndoJob s) {
    // Works on its own copy. The totals must be taken before the lists are cleared: files of 100
    // and 250 bytes leave entries 2 and bytes 350, which is all a listing then has to go by.
    s.noted = true;
    for (auto& a : s.archives) {
        a.entries = static_cast<std::int64_t>(a.files.size());
        a.bytes = 0;
        for (const auto& f : a.files) a.bytes += f.size;
        a.folders.clear();
        a.files.clear();
    }
    return s;
}

// Kind and size are checked before the read, so an oversized file is refused without being loaded.
// A file of exactly `limit` bytes still passes.
Result<std::string> readBounded(const std::string& path, std::int64_t limit) {
    auto info = platform::pathInfo(path, false);
    if (!info) return info.error();
    if (info->kind != platform::EntryKind::RegularFile) return Error::plain("not a plain file");
    if (info->size > limit) return Error::plain(formatf("%d bytes, more than this program ever writes", info->size));
    return platform::readFile(path);
}

// A damaged index is never written over unread: it goes aside under a name
// of its own, and the jobs it named are lost for undo, which is said.
void setAsideDamaged(const Error& why) {
    const std::string path = recordPath();
    const std::string base = path + std::string(kDamagedSuffix);
    // Tries the plain suffix first, then the same name with -1 up to -99. A name already in use is
    // skipped, so a copy set aside earlier is not overwritten. A failed rename ends the attempt at
    // once instead of trying the next name.
    for (int k = 0; k < 100; ++k) {
        const std::string aside = k == 0 ? base : formatf(kDamagedAside, base, k);
        if (platform::pathInfo(aside, false)) continue;
        if (auto err = platform::renameFile(path, aside)) {
            logLine(Level::Warn, kRecordNotSetAsideWarning, path, why, *err);
            return;
        }
        logLine(Level::Warn, kRecordSetAsideWarning, path, why, aside);
        return;
    }
    logLine(Level::Warn, kRecordNotSetAsideWarning, path, why, Error::plain("every name is taken"));
}

// Gives 0 for a note that is absent or is no regular file. undoable takes 0 as a lost note, and
// recordUndoJob as one that uses none of the budget.
std::int64_t noteBytes(const std::string& jobId) {
    auto info = platform::pathInfo(notePath(jobId), false);
    return info && info->kind == platform::EntryKind::RegularFile ? info->size : 0;
}


// The key of a record's member, from its field list.
template <class T, class M>
const char* keyOf(M T::*member) {
    // Looks the member up in T::fields(), so that NoteReader follows the same keys as the decoder
    // when a field list changes. Member pointers of another type cannot be compared and are left
    // out at compile time; a member that is not listed gives null.
    const char* key = nullptr;
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fld) {
                if constexpr (std::is_same_v<decltype(fld.member), M T::*>)
                    if (!key && fld.member == member) key = fld.key;
            };
            (one(f), ...);
        },
        T::fields());
    return key;
}

// The key `jsonKey` of an object decoded as T goes to the field `fieldKey`,
// as the decoder matches them: an exact spelling first, else without case.
template <class T>
bool goesTo(std::string_view jsonKey, const char* fieldKey) {
    // The exact spelling is sought among all of T's keys before case is ignored. "files" goes to
    // `files` alone, while "Files", which no field spells that way, is matched without case.
    bool exact = false;
    std::apply([&](const auto&... f) { exact = ((jsonKey == f.key) || ...); }, T::fields());
    return exact ? jsonKey == fieldKey : json::keyMatches(fieldKey, jsonKey);
}

// A note's bytes read a stretch at a time.
class NoteBuffer : public std::streambuf {
public:
    // Holds only a reference, so the file must outlive the buffer. Nothing past `size` is read,
    // even if the file grows meanwhile.
    NoteBuffer(const platform::RandomAccessFile& file, std::int64_t size) : file_(file), left_(size) {}

protected:
    int_type underflow() override {
        // The stream may ask again before it has consumed the buffer; the current character is
        // then given without reading on.
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        // A note of 150000 bytes comes in stretches of 65536, 65536 and 18928; after that nothing
        // is left and the stream ends.
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left_, sizeof buffer_));
        // A failed read also ends the stream. The parser then meets JSON that is cut short, and so
        // the load fails rather than giving part of a list.
        if (n == 0 || file_.readAt(at_, buffer_, n)) return traits_type::eof();
        at_ += static_cast<std::int64_t>(n);
        left_ -= static_cast<std::int64_t>(n);
        setg(buffer_, buffer_, buffer_ + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    static constexpr std::size_t kBytes = 64 * 1024;
    const platform::RandomAccessFile& file_;
    std::int64_t at_ = 0, left_;
    char buffer_[kBytes];
};

// Builds the note's values as the parser meets them, but for the elements
// of each archive's file and folder lists: each of those is decoded alone
// and goes into the compact lists at once, so that no list is ever held as
// values.
class NoteReader {
public:
    using Value = json::Value;
    // `expected`: the number of files of each archive, as the index says.
    NoteReader(std::vector<UndoEntries>& entries, std::vector<std::size_t> expected)
        : entries_(entries), expected_(std::move(expected)) {}

    // The parser calls these handlers in document order and stops at the first that returns false.
    // Scalars go through put, objects and arrays through open and close.
    bool null() { return put(Value(nullptr)); }
    bool boolean(bool v) { return put(Value(v)); }
    bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
    bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
    bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
    bool string(std::string& v) { return put(Value(std::move(v))); }
    bool binary(Value::binary_t&) { return fail("binary values"); }
    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        // The key is kept for roleHere and its slot for place, both used by the value that
        // follows. A nested object overwrites them, which does no harm: the next member of the
        // outer object brings its own key first.
        key_ = k;
        slot_ = &(*open_.back().value)[k];
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return fail(e.what());
    }

    const Value& root() const { return root_; }
    const std::optional<Error>& error() const { return error_; }

private:
    // Roles follow the nesting: in {"archives":[{"files":[{"n":"a"}]}]} the root is Job, then come
    // Archives, Archive, Files and Element, and the "a" is Other. Whatever is Other is simply
    // built as a value.
    enum class Role { Other, Job, Archives, Archive, Files, Folders, Element };
    struct Open {
        // Points into the tree under root_. It stays valid because a container gains members only
        // while it is the innermost open one, never while a child of it is open.
        Value* value;
        Role role;
    };

    bool fail(const std::string& why) {
        // Keeps the first reason, since that is the one that stopped the parser.
        if (!error_) error_ = Error::plain(why);
        return false;
    }

    // What a value opened now is, from where it opens.
    Role roleHere() const {
        // Judges by the innermost open container and the last key, so it must be asked before the
        // new value is itself put on open_.
        if (open_.empty()) return Role::Job;
        switch (open_.back().role) {
            case Role::Job: return goesTo<UndoJob>(key_, keyOf(&UndoJob::archives)) ? Role::Archives : Role::Other;
            case Role::Archives: return Role::Archive;
            case Role::Archive:
                if (goesTo<UndoArchive>(key_, keyOf(&UndoArchive::files))) return Role::Files;
                if (goesTo<UndoArchive>(key_, keyOf(&UndoArchive::folders))) return Role::Folders;
                return Role::Other;
            case Role::Files:
            case Role::Folders: return Role::Element;
            default: return Role::Other;
        }
    }

    // Where a value goes: the root, the end of an open list, or the key just read.
    Value* place(Value v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& top = *open_.back().value;
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    // A scalar can stand in a file or folder list too. It is an Element like an object there and
    // goes through the same decoding.
    bool put(Value v) {
        const Role role = roleHere();
        Value* at = place(std::move(v));
        return role != Role::Element || take(*at);
    }

    bool open(Value v) {
        const Role role = roleHere();
        if (role == Role::Archive) {
            // From here to the next archive, entries_.back() is the list that take fills. Room is
            // reserved only for archives the index knows of; surplus ones are still read, and
            // loadUndoPlan refuses the note by their number.
            entries_.emplace_back();
            if (entries_.size() <= expected_.size()) entries_.back().reserve(expected_[entries_.size() - 1]);
            seenFiles_ = seenFolders_ = false;
        }
        if (role == Role::Files || role == Role::Folders) {
            bool& seen = role == Role::Files ? seenFiles_ : seenFolders_;
            // Both lists would be added to the same UndoEntries, and a file's folder number would
            // then count into two folder lists run together.
            if (seen) return fail("an archive with two lists of one kind");
            seen = true;
        }
        // place runs before the push, while the parent is still the innermost open container.
        open_.push_back({place(std::move(v)), role});
        return true;
    }

    bool close() {
        // The element is popped before take is called, so that take finds the list around it on
        // top, just as it does for a scalar from put.
        const Open done = open_.back();
        open_.pop_back();
        return done.role != Role::Element || take(*done.value);
    }

    // One element of a list, decoded as the whole note would be, then
    // dropped from its list.
    bool take(Value& v) {
        const Role list = open_.back().role;
        // An object under "files" or "folders" would also give its members the role Element; it is
        // refused here, before the erase by position below.
        if (!open_.back().value->is_array()) return fail("a list that is not a list");
        UndoEntries& into = entries_.back();
        if (list == Role::Files) {
            UndoFile f;
            if (auto err = json::fromValue(v, f, false, keyOf(&UndoArchive::files))) return fail(err->text());
            into.add(f);
        } else {
            UndoFolder f;
            if (auto err = json::fromValue(v, f, false, keyOf(&UndoArchive::folders))) return fail(err->text());
            into.add(f);
        }
        // Must come after the decoding, because v lies in this list. The list is empty again
        // afterwards, so the tree holds one element at most, and the archives decoded from root()
        // have empty lists.
        open_.back().value->erase(open_.back().value->size() - 1);
        return true;
    }

    std::vector<UndoEntries>& entries_;
    std::vector<std::size_t> expected_;
    Value root_;
    std::vector<Open> open_;
    std::string key_;
    // Meaningful only between a key and its value; values in arrays do not use it.
    Value* slot_ = nullptr;
    bool seenFiles_ = false, seenFolders_ = false;
    std::optional<Error> error_;
};

}  // namespace

// Text that is valid UTF-8 is kept unchanged. The two bytes 61 FF are not, and become a NUL
// followed by four hexadecimal digits, which nameFromKept turns back into the same two bytes.
std::string keptName(std::string_view name) {
    if (validUtf8(name)) return std::string(name);
    return std::string(1, kBytesMark) + hexOf(name);
}

std::string nameFromKept(std::string_view kept) {
    if (kept.empty() || kept[0] != kBytesMark) return std::string(kept);
    // Never written otherwise: a NUL keeps a malformed one from any use.
    auto bytes = bytesOfHex(kept.substr(1));
    return bytes ? *bytes : std::string(kept);
}

// Index 0 is the unknown owner that owners_ starts with, so the searches leave it out. Owners A,
// A, B, A give 1, 1, 2, 1: the second is met by the quick test of the newest listed, the last by
// the search.
std::uint32_t UndoEntries::ownerIndex(const UndoOwner& o) {
    if (!o.known) return 0;
    // Most files of a job share a few owners: the last one found is tried first.
    if (owners_.size() > 1 && owners_.back() == o) return static_cast<std::uint32_t>(owners_.size() - 1);
    const auto found = std::find(owners_.begin() + 1, owners_.end(), o);
    if (found != owners_.end()) return static_cast<std::uint32_t>(found - owners_.begin());
    owners_.push_back(o);
    return static_cast<std::uint32_t>(owners_.size() - 1);
}

UndoEntries::Element UndoEntries::element(std::string_view kept, const UndoOwner& owner) {
    const std::string name = nameFromKept(kept);
    // The offset is taken before the name is appended: with "tmp" in text_, "log" gets offset 3
    // and length 3. Offsets stay right when text_ moves as it grows; views handed out by name() do
    // not survive a later add.
    Element e{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size()), ownerIndex(owner)};
    text_ += name;
    return e;
}

void UndoEntries::add(const UndoFile& f) {
    File c;
    c.size = f.size;
    c.crc = f.crc;
    c.modifiedSec = f.modifiedSec;
    c.modifiedNsec = static_cast<std::int32_t>(f.modifiedNsec);
    // A negative number, or one too large for 32 bits, becomes kNoFolder. Whether the number names
    // a folder in the list is not checked here, as folders may be added later; folder() answers
    // null for one that does not.
    c.folder = f.folder >= 0 && f.folder < kNoFolder ? static_cast<std::uint32_t>(f.folder) : kNoFolder;
    const Element name = element(f.name, UndoOwner{f.owned, f.owner, f.group, f.mode});
    c.nameAt = name.nameAt;
    c.nameLength = name.nameLength;
    c.owner = name.owner;
    // Three cases: no digest recorded, 64 hexadecimal digits stored as 32 bytes, and everything
    // else. The last must not pass as None, or a damaged digest would look like one that was never
    // taken.
    if (f.sha256.empty()) {
        c.digest = Digest::None;
    } else if (auto raw = f.sha256.size() == 2 * c.sha256.size() ? bytesOfHex(f.sha256) : std::nullopt) {
        c.digest = Digest::Sha256;
        std::memcpy(c.sha256.data(), raw->data(), c.sha256.size());
    } else {
        c.digest = Digest::Unmatchable;  // what no digest computed here can equal
    }
    files_.push_back(c);
}

void UndoEntries::add(const UndoFolder& f) {
    Folder c;
    c.root = element(f.root, f.rootOwner);
    // Taken before the loop, so the folder's elements lie side by side: with 5 elements stored, a
    // folder two levels below its root gets firstBelow 5 and below 2 and fills places 5 and 6. The
    // root is held in the Folder itself.
    c.firstBelow = static_cast<std::uint32_t>(elements_.size());
    c.below = static_cast<std::uint32_t>(f.below.size());
    // A list of owners shorter than `below` leaves the remaining folders with an unknown owner.
    for (std::size_t k = 0; k < f.below.size(); ++k)
        elements_.push_back(element(f.below[k], k < f.owners.size() ? f.owners[k] : UndoOwner{}));
    folders_.push_back(c);
}

// Pairs by position: entry i of the archive, files[i] and sha256[i] must belong together, so the
// three counts have to agree.
Result<UndoArchive> noteArchive(const std::string& category, const std::string& path, const CandList& files,
                                const std::vector<std::string>& sha256) {
    if (sha256.size() != files.size()) return Error::plain("the archive's digests are missing: " + path);
    auto file = platform::RandomAccessFile::openForReading(path);
    if (!file) return file.error();
    auto size = file->size();
    if (!size) return size.error();
    // The reading function refers to `file`, which must therefore stay open until zip_discard
    // below.
    const ArchiveBytes bytes{[&file](std::int64_t at, char* buf, std::size_t n) { return file->readAt(at, buf, n); },
                             *size};
    zip_t* za = openArchiveReader(bytes);
    if (!za) return Error::plain("the archive cannot be read: " + path);
    UndoArchive out{category, keptName(path), {}, {}, 0, 0};
    // The files of one folder share its trail, and folders are told apart
    // by what the note keeps of them: a search of the list for each file
    // would cost a job of many folders minutes.
    std::unordered_map<const Trail*, std::int64_t> byTrail;
    std::unordered_map<std::string, std::int64_t> byFolder;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    // A wrong count or a mismatch only clears `same`, so that each way out after the open passes
    // zip_discard.
    bool same = n == static_cast<zip_int64_t>(files.size());
    for (zip_int64_t i = 0; same && i < n; ++i) {
        const Cand& c = files[static_cast<std::size_t>(i)];
        zip_stat_t st;
        zip_stat_init(&st);
        // The name is asked for raw, so libzip converts no character set and the stored bytes
        // themselves are compared. The fields are used only when libzip marks them valid.
        same = zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) == 0 &&
               (st.valid & ZIP_STAT_NAME) && (st.valid & ZIP_STAT_CRC) && (st.valid & ZIP_STAT_SIZE) &&
               archiveEntryName(i, c.name) == st.name && st.size == static_cast<zip_uint64_t>(c.size());
        if (!same) break;
        // The trail's address is the cheap test, the encoded folder the thorough one. If two files
        // share trail P and a third has trail Q for an equal folder, the first adds folder 0, the
        // second finds it by address, and the third is encoded once and also gets 0.
        auto known = byTrail.find(c.folder.get());
        if (known == byTrail.end()) {
            UndoFolder folder = folderOf(c);
            // The number offered is the list's size before the push, which is the place the folder
            // gets if it is new. The encoding includes the owners, so folders of equal names but
            // different owners stay apart.
            const auto [at, fresh] =
                byFolder.try_emplace(json::encode(folder), static_cast<std::int64_t>(out.folders.size()));
            if (fresh) out.folders.push_back(std::move(folder));
            known = byTrail.emplace(c.folder.get(), at->second).first;
        }
        UndoFile f;
        f.folder = known->second;
        f.name = keptName(c.name);
        f.size = c.size();
        f.crc = static_cast<std::int64_t>(st.crc);
        f.modifiedSec = c.stamp.modifiedSec;
        f.modifiedNsec = c.stamp.modifiedNsec;
        f.sha256 = sha256[static_cast<std::size_t>(i)];
        // Without a known owner, `owned` stays false and the zeros beside it mean nothing.
        if (c.owner >= 0) {
            f.owned = true;
            f.owner = c.owner;
            f.group = c.group;
            f.mode = c.mode;
        }
        out.files.push_back(std::move(f));
    }
    zip_discard(za);
    if (!same) return Error::plain("the archive does not hold the files backed up: " + path);
    out.entries = static_cast<std::int64_t>(out.files.size());
    for (const auto& f : out.files) out.bytes += f.size;
    return out;
}

Result<UndoRecord> loadUndoRecord() {
    UndoRecord record;
    const std::string path = recordPath();
    if (!platform::pathInfo(path, false)) return record;
    auto text = readBounded(path, kMaxUndoRecordBytes);
    if (!text) return Error::wrap(path, text.error());
    if (auto err = json::decode(*text, record)) return *err;
    return record;
}

Result<std::optional<UndoJob>> loadUndoJob(const std::string& jobId) {
    auto record = loadUndoRecord();
    if (!record) return record.error();
    auto found = std::find_if(record->jobs.begin(), record->jobs.end(), [&](const UndoJob& j) { return j.job == jobId; });
    if (found == record->jobs.end()) return std::optional<UndoJob>{};
    UndoJob job = std::move(*found);
    if (!job.noted) return std::optional<UndoJob>{std::move(job)};  // an earlier version's record: lists inline
    auto text = readBounded(notePath(jobId), kUndoNotesBudgetBytes);
    if (!text) return Error::wrap("the note of job " + jobId, text.error());
    UndoJob noted;
    if (auto err = json::decode(*text, noted)) return Error::wrap("the note of job " + jobId, *err);
    // The index and the note are separate files, so the id and the number of archives must agree
    // before the two are joined.
    if (noted.job != jobId || noted.archives.size() != job.archives.size())
        return Error::plain("the note of job " + jobId + " is of another job");
    // The index holds what changes after the clean-up.
    noted.restoredAt = job.restoredAt;
    noted.undoneTold = job.undoneTold;
    noted.noted = true;
    return std::optional<UndoJob>{std::move(noted)};
}

Result<std::optional<UndoPlan>> loadUndoPlan(const std::string& jobId) {
    auto record = loadUndoRecord();
    if (!record) return record.error();
    auto found = std::find_if(record->jobs.begin(), record->jobs.end(), [&](const UndoJob& j) { return j.job == jobId; });
    if (found == record->jobs.end()) return std::optional<UndoPlan>{};
    UndoPlan plan;
    plan.job = std::move(*found);
    if (!plan.job.noted) {
        // An earlier version's record: its lists are in the index.
        for (auto& a : plan.job.archives) {
            // One UndoEntries for each archive, in the same order, so entries[i] belongs to
            // archives[i] as it does for a job with a note.
            UndoEntries& e = plan.entries.emplace_back();
            for (const auto& f : a.folders) e.add(f);
            for (const auto& f : a.files) e.add(f);
            a.folders.clear();
            a.files.clear();
        }
        return std::optional<UndoPlan>{std::move(plan)};
    }
    const auto wrapped = [&](const Error& e) { return Error::wrap("the note of job " + jobId, e); };
    const std::string path = notePath(jobId);
    auto info = platform::pathInfo(path, false);
    if (!info) return wrapped(info.error());
    if (info->kind != platform::EntryKind::RegularFile || info->size > kUndoNotesBudgetBytes)
        return wrapped(Error::plain("not a note this program wrote"));
    auto file = platform::RandomAccessFile::openForReading(path);
    if (!file) return wrapped(file.error());
    auto size = file->size();
    if (!size) return wrapped(size.error());
    // Reads up to the size of the file now open, not the one looked up by path before it was
    // opened.
    NoteBuffer buffer(*file, *size);
    std::istream in(&buffer);
    // What the index says each archive holds, up to what a note of this
    // size can hold at all: a damaged index asks for no more room than that.
    std::vector<std::size_t> expected;
    // A note of 6400 bytes can list at most 100 files, so an index that claims a million entries
    // reserves room for 100, and a negative count reserves none.
    const auto most = static_cast<std::size_t>(*size / kLeastNoteBytesPerFile);
    for (const auto& a : plan.job.archives)
        expected.push_back(std::min(static_cast<std::size_t>(std::max<std::int64_t>(a.entries, 0)), most));
    NoteReader reader(plan.entries, std::move(expected));
    const bool parsed = json::Value::sax_parse(in, &reader);
    // The parser stops both for malformed text and for a handler's refusal; the reader's own
    // reason is given when there is one.
    if (!parsed || reader.error()) return wrapped(reader.error() ? *reader.error() : Error::plain("not JSON"));
    UndoJob noted;
    if (auto err = json::fromValue(reader.root(), noted, false, "")) return wrapped(*err);
    // The tree and the compact lists can differ in number: if "archives" stands twice, the tree
    // keeps the second list while entries has gathered both. Such a note is refused, since
    // entries[i] would no longer belong to archives[i].
    if (noted.job != jobId || noted.archives.size() != plan.job.archives.size() ||
        plan.entries.size() != noted.archives.size())
        return Error::plain("the note of job " + jobId + " is of another job");
    noted.restoredAt = plan.job.restoredAt;
    noted.undoneTold = plan.job.undoneTold;
    noted.noted = true;
    plan.job = std::move(noted);
    return std::optional<UndoPlan>{std::move(plan)};
}

MaybeError recordUndoJob(UndoJob job, std::int64_t budget) {
    auto loaded = loadUndoRecord();
    if (!loaded) setAsideDamaged(loaded.error());
    UndoRecord record = loaded ? std::move(*loaded) : UndoRecord{};

    // The note first: an index entry never names a note that is not there.
    if (auto err = platform::makeDirs(notesFolder(), kDirMode)) return err;
    job.noted = true;
    const std::string note = json::encode(job);
    // Checked before the write, so a job that is too large leaves an earlier note of the same id
    // untouched.
    if (static_cast<std::int64_t>(note.size()) > budget)
        return Error::plain("the clean-up is too large to keep what it needs to be taken back");
    if (auto err = platform::writeFile(notePath(job.job), note, kFileMode)) return err;
    if (auto err = platform::syncFolder(notesFolder())) return err;

    // Copied because the job is moved away two lines below, while the id is needed to the end.
    const std::string id = job.job;
    // A job recorded again loses its old entry and goes to the end as the newest.
    std::erase_if(record.jobs, [&](const UndoJob& j) { return j.job == id; });
    record.jobs.push_back(summaryOf(std::move(job)));
    std::vector<std::string> dropped;
    while (record.jobs.size() > kUndoJobsKept) {
        dropped.push_back(record.jobs.front().job);
        record.jobs.erase(record.jobs.begin());
    }
    // The newest go last in the budget: the oldest notes make room.
    std::int64_t total = static_cast<std::int64_t>(note.size());
    // The job just added is last, so the list is not empty and the subtraction cannot wrap. Its
    // own note fits the budget, so it is kept whatever happens to the others.
    std::size_t keepFrom = record.jobs.size() - 1;
    // Goes from the second newest back and stops at the first that does not fit. With a budget of
    // 100, a new note of 40 and older ones of 30, 50 and 10, the 30 stays (70), the 50 would make
    // 120, and the 10 goes with it: what is kept is an unbroken run of the newest.
    for (std::size_t i = record.jobs.size() - 1; i-- > 0;) {
        // Jobs with inline lists have no note and count as nothing.
        const std::int64_t bytes = record.jobs[i].noted ? noteBytes(record.jobs[i].job) : 0;
        if (total + bytes > budget) break;
        total += bytes;
        keepFrom = i;
    }
    for (std::size_t i = 0; i < keepFrom; ++i) dropped.push_back(record.jobs[i].job);
    record.jobs.erase(record.jobs.begin(), record.jobs.begin() + static_cast<std::ptrdiff_t>(keepFrom));
    // Saved before the old notes are removed: an interruption between the two leaves notes that no
    // entry names, not entries whose note is gone.
    if (auto err = saveIndex(record)) return err;
    // A note that cannot be removed does not count as a failure, because the job is recorded by
    // now.
    for (const auto& gone : dropped)
        if (gone != id) (void)platform::removeFile(notePath(gone));
    return {};
}

// Changes the index alone and leaves the note as it was. An unknown id is no error: the index is
// written back as it was read.
MaybeError markRestored(const std::string& jobId, std::int64_t at, bool siteKnows) {
    auto record = loadUndoRecord();
    if (!record) return record.error();
    for (auto& j : record->jobs)
        if (j.job == jobId) {
            j.restoredAt = at;
            j.undoneTold = siteKnows;
        }
    return saveIndex(*record);
}

// An index that cannot be read gives an empty list, the same answer as when there is nothing to
// tell.
std::vector<std::string> undoneUntold() {
    std::vector<std::string> out;
    auto record = loadUndoRecord();
    if (!record) return out;
    for (const auto& j : record->jobs)
        if (j.restoredAt != 0 && !j.undoneTold) out.push_back(j.job);
    return out;
}

MaybeError markUndoneTold(const std::string& jobId) {
    auto record = loadUndoRecord();
    if (!record) return record.error();
    for (auto& j : record->jobs)
        if (j.job == jobId) j.undoneTold = true;
    return saveIndex(*record);
}

// The first entry with this id decides. Only the presence of the note and the archives is tested,
// not their contents, so a restore can still fail on reading them.
bool undoable(const UndoRecord& record, const std::string& jobId) {
    for (const auto& j : record.jobs) {
        if (j.job != jobId) continue;
        if (!j.complete || j.archives.empty()) return false;
        if (j.noted && noteBytes(j.job) == 0) return false;
        return std::all_of(j.archives.begin(), j.archives.end(), [](const UndoArchive& a) {
            // The path is stored in its kept form and has to be turned back before the file system
            // can find it.
            auto info = platform::pathInfo(nameFromKept(a.path), false);
            return info && info->kind == platform::EntryKind::RegularFile;
        });
    }
    return false;
}

bool undoableNow(const std::string& jobId) {
    auto record = loadUndoRecord();
    return record && undoable(*record, jobId);
}

// Chooses for each archive: with a file list the sizes are added up, without one the stored total
// is used. An index summary and a fully loaded job of the same files thus give the same number.
std::int64_t bytesOf(const UndoJob& job) {
    std::int64_t total = 0;
    for (const auto& a : job.archives) {
        if (!a.files.empty()) {
            for (const auto& f : a.files) total += f.size;
        } else {
            total += a.bytes;
        }
    }
    return total;
}

}  // namespace sorvel
