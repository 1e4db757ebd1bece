// What the rest of Sorvel may ask of the operating system. Only our own types
// cross this header; the system's headers stay inside platform/*.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace sorvel::platform {

// ---------------------------------------------------------------------------
// Identity of the build and of this machine

// The target system and processor, as "linux" / "amd64" or "windows" / "amd64".
std::string_view systemName();
std::string_view processorName();

std::string getEnv(const std::string& name);  // empty when unset
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

std::string homeDir();         // empty when it cannot be told
std::string tempDir();         // empty where the system names none that exists
std::string computerName();    // empty on failure
std::string executablePath();  // empty on failure
std::int64_t processId();
bool isAdmin();

// The program's arguments after its own path, in UTF-8. Windows hands main
// its arguments in the ANSI code page; they come from the wide command line.
std::vector<std::string> programArguments(int argc, char** argv);
// A windowed program has no console: its output goes to the console of the
// program that started it, unless it is redirected already. Nothing to do
// where programs keep their parent's streams.
void useParentConsole();

// ---------------------------------------------------------------------------
// Paths (the system's own separator and cleaning rules)

char pathSeparator();
// Joins and lexically cleans, as the system's path rules do.
std::string joinPath(std::string_view base, std::string_view name);
// Lexical cleaning with `separator` as the only separator: no doubled
// separators, no "." elements, ".." taking the element before it (and kept
// at the front of a relative path); "." for nothing at all.
std::string cleanLexically(std::string_view path, char separator);

// ---------------------------------------------------------------------------
// Time

struct CivilTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
CivilTime localTime(std::chrono::system_clock::time_point t);

// ---------------------------------------------------------------------------
// Plain files

MaybeError makeDirs(const std::string& path, unsigned mode);
Result<std::string> readFile(const std::string& path);
// Replaces the file whole: written beside it, then renamed into place, so a
// failed write leaves the old file as it was. The file gets the mode.
MaybeError writeFile(const std::string& path, std::string_view data, unsigned mode);
MaybeError removeFile(const std::string& path);
MaybeError renameFile(const std::string& from, const std::string& to);
MaybeError setMode(const std::string& path, unsigned mode);
// Size of a file, following links; an error when it does not exist.
Result<std::int64_t> fileSize(const std::string& path);
// Puts the file `fresh` in the place of the program `target` and keeps the
// program that stood there as `old`, so that the folder never lacks a
// program at `target` for longer than the system makes unavoidable. Here:
// `old` becomes a second name of the program, then one rename puts `fresh`
// over it, and the folder reaches the disk. On Windows, where a running
// program cannot be replaced, it is moved aside to `old` first and gets its
// name back when `fresh` cannot follow.
struct ProgramSwap {
    bool oldKept = false;   // `old` holds the previous program
    MaybeError notInPlace;  // `fresh` could not be put in place
    MaybeError notOnDisk;   // in place, but the folder may not have reached the disk
};
ProgramSwap replaceProgram(const std::string& fresh, const std::string& target, const std::string& old);

// A file opened for appending, each write one append (the log).
class AppendFile {
public:
    AppendFile() = default;
    AppendFile(AppendFile&&) noexcept;
    AppendFile& operator=(AppendFile&&) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    static Result<AppendFile> open(const std::string& path, unsigned mode);
    // Creates the file, or empties one that exists, then writes at its end;
    // a link in its place is refused, never followed.
    static Result<AppendFile> create(const std::string& path, unsigned mode);
    bool isOpen() const { return handle_ != -1; }  // a Windows handle may be any other value
    MaybeError append(std::string_view data);
    // Flushes what was written to the disk and closes: an error from either
    // means the content may not be there.
    MaybeError finish();

private:
    explicit AppendFile(std::intptr_t h) : handle_(h) {}
    std::intptr_t handle_ = -1;
    std::string path_;  // for messages and the failure points of tests
};

// ---------------------------------------------------------------------------
// Locks between processes

// An exclusive lock on a file, held while the object lives and given up by
// the system when the process ends, however it ends. A second FileLock on
// the same file, in this process or another, is refused meanwhile.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Locks the file, creating it with the mode when missing; a link or
    // anything but a regular file in its place is refused. While another
    // holds it, asks `waitMore` (which waits a while itself) whether to try
    // again; once it says no, the error is returned with `busy` set.
    static Result<FileLock> acquire(const std::string& path, unsigned mode, const std::function<bool()>& waitMore,
                                    bool* busy = nullptr);
    bool held() const { return handle_ != -1; }

private:
    explicit FileLock(std::intptr_t h) : handle_(h) {}
    std::intptr_t handle_ = -1;
};

// ---------------------------------------------------------------------------
// Child processes. Standard input is always the null device.

struct Launch {
    std::string program;  // a path, or a name looked up on PATH
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // set in the child
    std::string workDir;                                   // empty: inherited
};

struct ProcessOutcome {
    int exitStatus = -1;  // -1 when ended by a signal; a Windows crash code reads as negative
    std::string output;   // standard output and error together
};

// The full path of a program found on PATH; empty when there is none.
std::string findOnPath(const std::string& name);
// Starts a console tool, waits for it and captures its output.
Result<ProcessOutcome> runAndWait(const Launch& launch);
// Same, with a standard input of its own (tests feed programs this way).
Result<ProcessOutcome> runAndWait(const Launch& launch, std::string_view input);
// Starts a program and never watches it; its output is discarded. With
// newSession it outlives this process's session (the update restart).
MaybeError startDetached(const Launch& launch, bool newSession = false);
// A program started by startProgram, our own child until it ends.
struct StartedProgram {
    std::int64_t pid = 0;
};
// Starts a program with its standard streams on the null device and does
// not wait for it; the error tells why it could not start.
Result<StartedProgram> startProgram(const Launch& launch);
// Waits until the program has ended; its exit status (-1 after a signal).
int waitForExit(const StartedProgram& program);
// Ends the process at once, without running destructors or atexit handlers:
// background tasks may still be using process-wide state.
[[noreturn]] void exitNow(int status);
// Starts the program detached, in a session of its own, and ends this
// process at once with status 0. A test may put a hook in its place, which
// is called instead and returns.
void restartWith(const std::string& program);
void setRestartHook(std::function<void(const std::string& program)> hook);
// The current task's stack, one frame a line; empty where unavailable.
std::string stackTrace();
// The stack where this task last threw an exception, taken at the throw, so
// that a handler can show where a failure came from rather than where it was
// caught; empty where unavailable.
std::string thrownStackTrace();

// ---------------------------------------------------------------------------
// Desktop actions

MaybeError openDefault(const std::string& address);
MaybeError openFolder(const std::string& path);
void showError(const std::string& caption, const std::string& text);

// Browsers for the app window that the system offers beyond the install
// folders named by ProgramFiles(x86), ProgramFiles and LOCALAPPDATA.
std::vector<std::string> browsersOnPath();
// Chromium refuses to start for the superuser without "--no-sandbox".
bool browserNeedsNoSandbox();
// Other accounts can read every process's command line, so no secret may
// ever stand on one.
bool commandLinesArePublic();

// ---------------------------------------------------------------------------
// Scheduled task and Start-menu entry

// Runs the system's task scheduler with the Windows tool's arguments
// ("/Create", "/TN", name, "/TR", command, ..., "/Delete", "/TN", name, ...
// or "/Query", "/TN", name); elsewhere the layer translates them (here: a
// tagged line of the user's crontab). A non-zero exit status is a failure
// with the tool's output; "/Query" fails so when the task is not there.
Result<ProcessOutcome> runTaskScheduler(const std::vector<std::string>& args);
// The scheduler's name as the log shows it ("schtasks", "crontab").
std::string_view taskSchedulerName();
// What a user can do when the scheduler could not make the task.
std::string_view taskSchedulerAdvice();
// Where the Start-menu entry goes, read afresh from the environment.
std::string startMenuDir();
std::string shortcutFileName();
// The entry's content that starts the installed copy with no arguments.
std::string shortcutContent(const std::string& installedPath);
// The file name, in the data folder, of the program's second copy that the
// scheduled task starts where an update leaves the installed path empty for
// a moment (Windows moves a running program aside before the new one can
// take its place); empty where one rename puts the new program over the old
// (here), so that the task starts the installed copy itself.
std::string taskProgramFileName();
// What the scheduler is given for these "/Create" arguments: the task's
// definition on Windows, the crontab line here.
Result<std::string> taskDefinition(const std::vector<std::string>& createArgs);

// ---- File-system walk, lock test and deletion ----

// What an entry is, read from the entry itself: a link is never followed. A
// folder that is the root of a mount (another device, or a bind mount of the
// same one) is a SymbolicLink too, so a walk never enters it.
enum class EntryKind { Folder, RegularFile, SymbolicLink, NamedPipe, CharacterDevice, BlockDevice, Socket, Irregular };

// Which file an entry is: the same value, the same file. On Windows the
// device is the volume's serial number and the file's id has 128 bits.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t inodeHigh = 0;  // the upper half of a 128-bit file id; 0 where ids are 64-bit
    bool operator==(const FileId&) const = default;
};

// What a file was when it was seen. The same stamp later means the same
// file with the same content; the change time is set by the system alone, so
// a rewrite that puts the modification time back still shows in it.
struct FileStamp {
    FileId id;
    std::int64_t size = 0;
    std::int64_t modifiedSec = 0;
    std::int32_t modifiedNsec = 0;
    std::int64_t changedSec = 0;
    std::int32_t changedNsec = 0;
    bool operator==(const FileStamp&) const = default;
};

struct EntryInfo {
    EntryKind kind = EntryKind::Irregular;
    std::int64_t size = 0;
    std::int64_t modifiedSec = 0;   // last modification: Unix seconds
    std::int32_t modifiedNsec = 0;  // and nanoseconds within that second
    std::int64_t changedSec = 0;    // last change of content or details
    std::int32_t changedNsec = 0;
    FileId id;
    // The owning account, its group and the permission bits; -1 and 0 where
    // the system keeps access in lists instead (Windows).
    std::int64_t owner = -1;
    std::int64_t group = -1;
    std::uint32_t mode = 0;

    FileStamp stamp() const { return {id, size, modifiedSec, modifiedNsec, changedSec, changedNsec}; }
};

// Whether a path is absolute: it names the same place whatever the current
// folder is.
bool isAbsolutePath(std::string_view path);

// Where a path really is, every link on the way resolved and, for a folder
// shown in a second place by a mount, the place on its own volume too.
struct RealPlace {
    std::string path;      // absolute, no link left on the way
    std::string volume;    // the file system it lies on
    std::string inVolume;  // its place within that file system, whichever mount shows it
    // The mount table told the volume and the place (it does not when the
    // mount lies outside this process's root, as in a chroot).
    bool volumeKnown = false;
    // The mount that shows it shows a folder inside its file system rather
    // than the file system's own root: a bind mount.
    bool onBindMount = false;
    FileId id;
    // A link followed on the way belongs to neither the running user nor the
    // administrators.
    bool foreignLink = false;
    // The kind of file system ("overlay", "fuse", "nfs", "network share"...)
    // when it is one that cannot promise that a file's identity and whether
    // it is in use are what they seem here; empty otherwise.
    std::string unreliableKind;
};
// An error for a relative path, a path that does not exist and a loop of links.
Result<RealPlace> realPlace(const std::string& path);

// Creates an empty file with the mode; an error when the name is taken.
MaybeError createNewFile(const std::string& path, unsigned mode);

// The entry at a path. With followLinks false the last element is the entry
// itself (a link is a SymbolicLink; a folder is a Folder on any device).
Result<EntryInfo> pathInfo(const std::string& path, bool followLinks);

// The entry seen as `info` at `path` (never followed) belongs to the running
// user or to the administrators: root here, the Administrators group or
// SYSTEM on Windows. Here `info` tells the owner; Windows reads it from the
// entry itself, and answers false when the entry is no longer the one seen
// or its owner cannot be read.
bool ownedByUserOrAdmins(const std::string& path, const EntryInfo& info);

// A file taken for deletion by Folder::hold. From the hold on nobody else can
// open it unnoticed (a write lease here; no sharing at all on Windows), and
// its name no longer leads to it: here it waits in a private folder beside
// its own, under its own name, so that it can always go back by itself. It
// is either finished (deleted) or put back; one that is destroyed otherwise
// goes back.
class HeldFile {
public:
    HeldFile();
    HeldFile(HeldFile&&) noexcept;
    HeldFile& operator=(HeldFile&&) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();

    // It has been held long enough that anyone who looked its name up just
    // before the hold has reached the hold by now; finish() waits until then.
    bool ready() const;
    // Deletes it, unless somebody opened it meanwhile: then it goes back.
    MaybeError finish();
    // Puts it back under its own name, or NAME.kept-N when that is taken
    // meanwhile. False when every name is taken: it stays set aside until a
    // later walk meets its folder.
    bool putBack();
    // Where the folder it was taken from is now.
    Result<RealPlace> folderPlace() const;
    // The same value for files held from one opened folder.
    std::uintptr_t folderToken() const;

    struct Impl;

private:
    friend class Folder;
    explicit HeldFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

enum class HoldRefusal {
    None,
    InUse,        // open elsewhere, read-only, or the in-use test cannot be made
    NotSelected,  // gone, or no longer the file selected
    Failed,       // it could not be set aside
};

struct HoldOutcome {
    std::optional<HeldFile> file;
    HoldRefusal refusal = HoldRefusal::None;
    std::string why;  // for a refusal; names the file, so never sent
};

struct SetAsideRecovery {
    bool ours = false;  // the folder is this user's own, made by this program
    int putBack = 0;
    int stuck = 0;  // left in the folder: every name taken, or not a plain file
};

// Where hold() notes, one line each, the private folders it makes from now
// on, so that those a kill leaves behind can be found from the list and not
// only by a walk of their folders; empty: nowhere. Nothing is noted where
// nothing is ever set aside (Windows).
void noteSetAsideFoldersIn(const std::string& listPath);

// Stop signals (a shutdown, Ctrl-C, a closed terminal; a console's close on
// Windows) are only recorded while one of these lives, so that work can end
// at a point where nothing is left half done.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    // A stop signal arrived since the first watch began.
    static bool requested();
};
// A stop signal recorded by a watch that has ended now takes its usual
// effect: the process ends as the signal asks. Nothing when none came.
void endIfStopRequested();

// Raises the number of files this process may hold open as far as allowed;
// answers the number now allowed.
std::size_t raiseOpenFileLimit();

// A file opened for reading through Folder::openFile.
class ReadFile {
public:
    ReadFile() = default;
    ReadFile(ReadFile&&) noexcept;
    ReadFile& operator=(ReadFile&&) noexcept;
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    ~ReadFile();

    // Up to n bytes; 0 at the end of the file.
    Result<std::size_t> read(char* buffer, std::size_t n);
    // The open file still has this stamp (nothing was written to it meanwhile).
    bool unchanged(const FileStamp& expected) const;

private:
    friend class Folder;
    explicit ReadFile(std::intptr_t h) : handle_(h) {}
    std::intptr_t handle_ = -1;
};

// A file being written inside an open folder under a name of its own, and
// given its real name only when whole (the restore). Until it is placed,
// destroying it removes it: a partly written file never stays behind.
class NewFile {
public:
    NewFile() = default;
    NewFile(NewFile&&) noexcept;
    NewFile& operator=(NewFile&&) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    bool isOpen() const { return handle_ != -1; }
    MaybeError append(std::string_view data);
    // The file gets this modification time; its content reaches the disk
    // here, or with its folder's syncFileSystem where the system has one.
    MaybeError finish(std::int64_t modifiedSec, std::int32_t modifiedNsec);
    // Renames it to `name` in its folder, never replacing an entry there:
    // `taken` is set when the name exists already, and it keeps its own name.
    // A test's failure point: the step "rename" on `name`.
    MaybeError place(std::string_view name, bool* taken);
    // Gives it the owner, group and permission bits it had (-1: leave that
    // one as made). Nothing where files take their folder's inherited
    // access instead (Windows).
    MaybeError setOwnerAndMode(std::int64_t owner, std::int64_t group, std::uint32_t mode);
    // Takes the name it was placed under away again, while that name still
    // leads to this file (a folder moved where nothing may be written just
    // as the file was named there keeps nothing of it), and closes it.
    MaybeError unplace();
    // Removes it, unless it was placed.
    void discard();

private:
    friend class Folder;
    std::intptr_t folder_ = -1;  // its own handle on the folder it is in
    std::intptr_t handle_ = -1;
    std::string name_;
    bool placed_ = false;
};

// An open folder. Everything below it is asked relative to the open handle,
// never through a path again, so a folder on the way that is replaced by a
// link after it was opened cannot lead anywhere else. Names are single
// elements: "", ".", ".." and names holding a separator or NUL are refused.
class Folder {
public:
    Folder();
    Folder(Folder&&) noexcept;
    Folder& operator=(Folder&&) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    // With followLast false, a path whose last element is a link does not open.
    static Result<Folder> open(const std::string& path, bool followLast);
    bool isOpen() const { return handle_ != -1; }
    const FileId& id() const { return id_; }

    // The entries' names, without "." and "..", sorted byte by byte.
    Result<std::vector<std::string>> list() const;
    // The entry itself, never followed.
    Result<EntryInfo> entry(std::string_view name) const;
    // As ownedByUserOrAdmins, for the entry `name` of this folder seen as `info`.
    bool entryOwnedByUserOrAdmins(std::string_view name, const EntryInfo& info) const;
    // A folder inside this one, never through a link.
    Result<Folder> openFolder(std::string_view name) const;
    // A regular file for reading, never through a link, and only while it
    // still has the stamp `expected`.
    Result<ReadFile> openFile(std::string_view name, const FileStamp& expected) const;
    // As isLocked below; also locked when the entry no longer has the stamp.
    bool isLocked(std::string_view name, const FileStamp& expected) const;
    // Takes the entry for deletion, only while it is the regular file
    // `expected`, unchanged, writable and not in use (see HeldFile).
    HoldOutcome hold(std::string_view name, const FileStamp& expected) const;
    // Where the folder is now, wherever it has been moved since it was opened.
    Result<RealPlace> place() const;
    // Makes a folder inside this one with the mode; an error when the name
    // is taken, whatever by.
    MaybeError makeFolder(std::string_view name, unsigned mode) const;
    // Gives this folder the owner, group and permission bits it had (-1:
    // leave that one); nothing where access is inherited instead (Windows).
    MaybeError setOwnerAndMode(std::int64_t owner, std::int64_t group, std::uint32_t mode) const;
    // A new file inside this one with the mode, never through a link; an
    // error when the name is taken.
    Result<NewFile> createFile(std::string_view name, unsigned mode) const;
    // Removes a regular file of this folder, never through a link (what a
    // restore that was cut short left under a name of its own).
    MaybeError removeFile(std::string_view name) const;
    // Removes an empty folder of this folder, never through a link (one the
    // restore made just as its parent moved where nothing may be made).
    MaybeError removeEmptyFolder(std::string_view name) const;
    // What was written on this folder's file system reaches the disk: once
    // for many new files, where a flush of each would cost a disk's round
    // trip apiece. Where no such call exists, each new file is flushed as it
    // finishes instead.
    MaybeError syncFileSystem() const;
    // The entry is a folder in which an interrupted deletion of this program
    // set files aside; its name alone tells, so a walk never looks inside.
    static bool isSetAsideFolder(std::string_view name);
    // Puts the files set aside in that folder back under their own names
    // (NAME.kept-N when a name is taken) and removes the folder once empty.
    // Only a folder of the running user's own is touched.
    SetAsideRecovery recoverSetAside(std::string_view name) const;

private:
    Folder(std::intptr_t h, FileId id, std::uint64_t mount);
    std::intptr_t handle_ = -1;
    FileId id_;
    std::uint64_t mount_ = 0;  // the mount it was opened on; entries on another are mount points
    // Where hold() sets files aside; made at the first hold and removed once
    // the last file held there is done. Windows deletes on the checked
    // handle instead, and keeps here what the last listing told of each entry.
    struct Aside;
    mutable std::shared_ptr<Aside> aside_;
};

// True when the file is in use or cannot be opened for exclusive reading and
// writing: open without following a link, then a write lease (granted only
// when nobody else has the file open), else an exclusive lock where leases
// are refused. A read-only file (no write permission for anyone) is locked
// too, as it is on Windows even for an administrator.
bool isLocked(const std::string& path);

// A file read and patched in place (the backup fixes its archive's headers).
class RandomAccessFile {
public:
    RandomAccessFile() = default;
    RandomAccessFile(RandomAccessFile&&) noexcept;
    RandomAccessFile& operator=(RandomAccessFile&&) noexcept;
    RandomAccessFile(const RandomAccessFile&) = delete;
    RandomAccessFile& operator=(const RandomAccessFile&) = delete;
    ~RandomAccessFile();

    // An existing regular file, for reading and writing, never through a link.
    static Result<RandomAccessFile> open(const std::string& path);
    // The same for reading alone (an archive that the user made read-only).
    static Result<RandomAccessFile> openForReading(const std::string& path);
    Result<std::int64_t> size() const;
    // Exactly n bytes at offset, else an error.
    MaybeError readAt(std::int64_t offset, char* buffer, std::size_t n) const;
    MaybeError writeAt(std::int64_t offset, std::string_view data) const;

private:
    explicit RandomAccessFile(std::intptr_t h) : handle_(h) {}
    std::intptr_t handle_ = -1;
};

// The hibernation file; empty where the system has none (here).
std::string hibernationFile();
// The user's recycle bin, read afresh from the environment.
std::string recycleBinFolder();
// The most memory this process has held resident, in bytes; 0 when unknown.
std::int64_t peakResidentBytes();

// ---------------------------------------------------------------------------
// Files that must be on the disk before anything relies on them (the backup
// archive): written under a name of their own, flushed, named at the end.

// A new file, open for writing and reading and held while it is open: no
// other process can take it (Linux: an exclusive flock; Windows: no sharing
// at all). The process ending, however it ends, gives it up.
class ArchiveFile {
public:
    ArchiveFile() = default;
    ArchiveFile(ArchiveFile&&) noexcept;
    ArchiveFile& operator=(ArchiveFile&&) noexcept;
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    ~ArchiveFile();  // closes, leaving the file where it is

    // Creates the file with the mode, never through a link; an error when
    // the name is taken.
    static Result<ArchiveFile> create(const std::string& path, unsigned mode);
    bool isOpen() const { return handle_ != -1; }
    const std::string& path() const { return path_; }

    // Writes at the end of what was appended so far.
    MaybeError append(std::string_view data);
    MaybeError writeAt(std::int64_t offset, std::string_view data) const;
    // Exactly n bytes at offset, else an error. Safe from several tasks at once.
    MaybeError readAt(std::int64_t offset, char* buffer, std::size_t n) const;
    Result<std::int64_t> size() const;
    // The content and the size reach the disk.
    MaybeError sync() const;
    // Gives the file another name in the same folder, never replacing a file
    // there: `taken` is set when the name exists already. The new name is
    // checked to lead to this very file.
    MaybeError rename(const std::string& to, bool* taken);
    // Removes the file under its current name (only while the name still
    // leads to it) and closes it.
    void discard();
    // Closes; an error there is a write that may not have reached the disk.
    MaybeError close();

private:
    std::intptr_t handle_ = -1;
    std::string path_;
    std::int64_t appended_ = 0;  // where the next append goes: positioned writes move no shared pointer
};

// The folder's own entries (a file made or renamed in it) reach the disk.
MaybeError syncFolder(const std::string& path);
// Removes a regular file of the folder, never through a link, and only when
// no ArchiveFile holds it: an error when it is held, is anything else, or
// cannot be removed.
MaybeError removeUnheldFile(const std::string& folder, std::string_view name);

// ---------------------------------------------------------------------------
// HTTP client (libcurl here; WinHTTP in the Windows build)

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Set exactly as given; the client adds only its own defaults (an
    // "Accept" and the like), never "Expect".
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // One limit for the whole exchange: connecting, redirects, the body.
    std::chrono::milliseconds timeout{30000};
    // Body bytes read at most; what lies beyond is not read. Negative: no cap.
    std::int64_t maxBody = -1;
    // When set, the body is handed over piece by piece instead of kept;
    // returning false stops the transfer.
    std::function<bool(std::string_view piece)> onBody;
    // When set, called once with the final status (after redirects) before
    // the first piece of the body; returning false ends the exchange there,
    // with the body unread.
    std::function<bool(int status)> onResponse;
};

struct HttpResponse {
    int status = 0;          // of the last answer, after redirects
    std::string statusLine;  // status code and reason phrase: "404 Not Found"
    std::string body;        // empty when streamed through onBody
    std::int64_t bodyBytes = 0;
};

// An error only when no answer arrived (connection, TLS, a time-out before
// the status line). A body cut short by the time-out is the bytes read by
// then; a URL that cannot be formed fails without sending anything.
// Redirects are followed; certificates are verified. A status line without a
// reason phrase gets the standard one for its code.
Result<HttpResponse> httpSend(const HttpRequest& request);
// Whether the URL can be sent at all: it parses as a whole and is http or
// https. httpSend checks this itself; callers that must tell a bad address
// from an unreachable server ask first.
MaybeError checkHttpUrl(const std::string& url);
// Whether the request can be sent at all: its URL, its method and headers
// that cannot break their own line.
MaybeError checkHttpRequest(const HttpRequest& request);

// ---------------------------------------------------------------------------
// TCP on the loopback interface (the app window's control server)

// One accepted connection. Every answer should leave in one send: the
// socket does not wait to gather small writes (no delayed-acknowledgement
// stalls on a kept-alive connection).
class TcpConnection {
public:
    TcpConnection() = default;
    TcpConnection(TcpConnection&&) noexcept;
    TcpConnection& operator=(TcpConnection&&) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection();

    enum class ReadStatus { Data, End, TimedOut, Failed };
    struct ReadOutcome {
        ReadStatus status = ReadStatus::Failed;
        std::size_t bytes = 0;
    };
    // Up to n bytes; waits no longer than `limit` when one is given.
    ReadOutcome read(char* buffer, std::size_t n, std::optional<std::chrono::milliseconds> limit);
    // Bytes have arrived that a read would return at once.
    bool readable() const;
    MaybeError sendAll(std::string_view data);
    // No more data from our side; the peer may still send.
    void endSending();
    // Ends the connection from another task: a read waiting on it returns
    // at once and the peer sees the end. The handle stays open until its
    // owner closes it, so that only the owner ever closes it.
    void interrupt() const;
    // The addresses of either end: "127.0.0.1" and a port; empty and -1 when unknown.
    std::pair<std::string, int> localAddress() const;
    std::pair<std::string, int> peerAddress() const;
    // The system's handle, for libraries that ask for it.
    std::intptr_t handle() const { return handle_; }

private:
    friend class TcpListener;
    explicit TcpConnection(std::intptr_t h) : handle_(h) {}
    std::intptr_t handle_ = -1;
};

class TcpListener {
public:
    TcpListener() = default;
    TcpListener(TcpListener&&) noexcept;
    TcpListener& operator=(TcpListener&&) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener();

    // Listens on 127.0.0.1 at a port that the system picks.
    static Result<TcpListener> onLoopback();
    int port() const { return port_; }
    // The next connection. `retry` is set for a failure of that connection
    // alone (or a passing shortage of resources, after a short pause), after
    // which accepting goes on; otherwise the listener is broken.
    Result<TcpConnection> accept(bool* retry);

private:
    std::intptr_t handle_ = -1;
    int port_ = 0;
};

// For a listening socket that a library makes: its address may be taken
// again right after a restart, but never shared with a second listener at
// the same time (which the library's own choice would allow).
void reuseAddressAlone(std::intptr_t socket);
// Lets a listening socket hold as many connections waiting to be accepted as
// the system allows, where a library chose a handful: a burst of clients
// then waits its turn instead of being dropped.
void widenAcceptQueue(std::intptr_t socket);
// Lets other processes listen on the same address and port, before the
// socket is bound; the system spreads new connections among them. Windows
// has no such sharing: refused there.
MaybeError sharePort(std::intptr_t socket);

// ---------------------------------------------------------------------------
// Cryptography (OpenSSL here; BCrypt in the Windows build)

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    std::string hexDigest();  // 64 lower-case hexadecimal digits; ends the digest

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// n bytes from the system's cryptographic random source.
Result<std::string> randomBytes(std::size_t n);
// Compares without leaking where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);
// PBKDF2 with HMAC-SHA-256: `length` bytes drawn from a password and a salt.
Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                 std::size_t length);

}  // namespace sorvel::platform
