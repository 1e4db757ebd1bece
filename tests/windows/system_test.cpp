// The Windows layer against the system itself: console tools that leave a
// program behind on their output or never end, the scheduled task's
// definition, administrator rights, the temporary folder, the PC's name,
// "/" in rule paths, long paths and files held open for their attributes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "cleanup/rules.h"
#include "platform/platform.h"
#include "platform/windows_internal.h"

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of the test's own under the temporary folder.
class Scratch {
public:
    Scratch() {
        static std::atomic<int> counter{0};
        root_ = platform::joinPath(platform::tempDir(), "sorvel-system-" + std::to_string(platform::processId()) + "-" +
                                                            std::to_string(counter++));
        EXPECT_FALSE(platform::makeDirs(root_, 0700));
    }
    ~Scratch() {
        std::error_code ec;
        // The long form is needed because some tests build trees of 300 characters and more, which
        // a plain path may not reach.
        fs::remove_all(fs::path(L"\\\\?\\" + fs::u8path(root_).wstring()), ec);
    }
    std::string at(const std::string& name) const { return platform::joinPath(root_, name); }
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// A named event that a helper waits for or sets.
class Event {
public:
    Event() {
        static std::atomic<int> counter{0};
        name_ = "Local\\sorvel-test-" + std::to_string(platform::processId()) + "-" + std::to_string(counter++);
        // Reset by hand and not set at first: a set() that comes before the other side waits is
        // not lost, and a second SetEvent in the destructor changes nothing.
        h_ = CreateEventW(nullptr, TRUE, FALSE, platform::win::wide(name_)->c_str());
    }
    ~Event() {
        SetEvent(h_);  // lets a helper left waiting go
        CloseHandle(h_);
    }
    const std::string& name() const { return name_; }
    void set() { SetEvent(h_); }
    bool waitSet() { return WaitForSingleObject(h_, 20000) == WAIT_OBJECT_0; }

private:
    std::string name_;
    HANDLE h_ = nullptr;
};

// An environment variable set for one test, put back afterwards.
class EnvSet {
public:
    // name_ is declared before old_, whose value is read through it, and the old value is taken
    // before the body changes the variable. A null value means that the variable is taken away for
    // the test.
    EnvSet(std::string name, const std::string* value) : name_(std::move(name)), old_(platform::getEnv(name_)) {
        if (value) platform::setEnv(name_, *value);
        else platform::unsetEnv(name_);
    }
    ~EnvSet() {
        // getEnv() gives an empty string for a variable that is not there, so an empty old value
        // is put back by removing the variable.
        if (old_.empty()) platform::unsetEnv(name_);
        else platform::setEnv(name_, old_);
    }

private:
    std::string name_, old_;
};

// The helper under a tool's name, first on PATH, logging its calls.
class StandIn {
public:
    // Members are initialised in the order of their declaration, and this depends on it: path_ is
    // read before pathSet_ changes PATH, and scratch_, log_ and status_ are ready before the
    // settings that use them. They go in reverse, so the environment is put back before the folder
    // with the copied helper is removed.
    StandIn(const std::string& tool, int status)
        : path_(platform::getEnv("PATH")), log_(scratch_.at("calls.log")), status_(std::to_string(status)),
          pathSet_("PATH", &pathValue()), logSet_("SORVEL_STAND_IN_LOG", &log_), statusSet_("SORVEL_STAND_IN_STATUS", &status_) {
        EXPECT_TRUE(CopyFileW(platform::win::wide(SORVEL_TEST_HELPER)->c_str(),
                              platform::win::wide(scratch_.at(tool + ".exe"))->c_str(), FALSE));
    }
    // Empty when there is no log, which is how a test sees that the tool was not called.
    std::string calls() const {
        auto t = platform::readFile(log_);
        return t ? *t : std::string();
    }

private:
    const std::string& pathValue() {
        pathValue_ = scratch_.root() + ";" + path_;
        return pathValue_;
    }
    Scratch scratch_;
    std::string path_, pathValue_, log_, status_;
    EnvSet pathSet_, logSet_, statusSet_;
};

TEST(WindowsTools, AToolEndsTheWaitThoughAProgramItLeftBehindHoldsItsOutput) {
    Event keep;
    // The helper starts another program that holds on to its output and waits for keep, then ends
    // itself. Waiting for the end of the output, instead of the end of the tool, would last as
    // long as keep is not set.
    auto r = platform::runAndWait({SORVEL_TEST_HELPER, {"spawn", keep.name()}, {}, {}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitStatus, 0);
    const auto at = r->output.find("spawned ");
    ASSERT_NE(at, std::string::npos) << r->output;
    // "spawned " is 8 characters long, so the process number starts at at + 8. stoul stops at the
    // first character that is no digit.
    const DWORD pid = static_cast<DWORD>(std::stoul(r->output.substr(at + 8)));
    HANDLE left = OpenProcess(SYNCHRONIZE, FALSE, pid);
    ASSERT_TRUE(left) << "the program left behind has gone already: the wait lasted as long as it did";
    // A wait of 0 ms just asks: WAIT_TIMEOUT means that the process is still running. This must
    // come before keep.set(), which lets it end.
    EXPECT_EQ(WaitForSingleObject(left, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the wait lasted until the program left behind had ended";
    keep.set();
    WaitForSingleObject(left, 20000);
    CloseHandle(left);
}

TEST(WindowsTools, AToolPastItsTimeLimitIsEndedAndTheStepFails) {
    Event never;
    const auto before = platform::win::setChildTimeLimit(300ms);
    auto r = platform::runAndWait({SORVEL_TEST_HELPER, {"keep", never.name()}, {}, {}});
    // The old limit goes back before the first assertion, since a failing ASSERT leaves the test
    // at once and would pass the 300 ms on to the tests after it.
    platform::win::setChildTimeLimit(before);
    ASSERT_FALSE(r) << "ended with " << r->exitStatus;
    EXPECT_NE(r.error().text().find("did not finish within 300 ms and was ended"), std::string::npos) << r.error().text();
}

TEST(WindowsTask, TheTaskIsAlwaysMadeFromItsDefinition) {
    StandIn schtasks("schtasks", 0);
    auto r = platform::runTaskScheduler({"/Create", "/TN", "Sorvel", "/TR", "\"C:\\Program Files\\A & B\\Sorvel.exe\" run",
                                         "/SC", "MINUTE", "/MO", "30", "/ST", "00:17", "/F"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitStatus, 0) << r->output;
    const std::string calls = schtasks.calls();
    // The first line is the call itself. The definition's text comes after it in the same log,
    // which is why the settings below are looked for in calls and not in first.
    const std::string first = calls.substr(0, calls.find('\n'));
    EXPECT_TRUE(first.starts_with("schtasks /Create /TN Sorvel /XML ") && first.ends_with(" /F")) << calls;
    // The arguments come back as settings: "/MO 30" as PT30M, "/ST 00:17" as T00:17:00 on a fixed
    // date, and "/TR" split into command and arguments, without its quotes and with the ampersand
    // escaped for XML.
    for (const char* setting : {"(UTF-16)<?xml version=\"1.0\" encoding=\"UTF-16\"?>",
                                "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
                                "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
                                "<StartWhenAvailable>true</StartWhenAvailable>", "<Interval>PT30M</Interval>",
                                "<ExecutionTimeLimit>PT2H</ExecutionTimeLimit>",
                                "<StartBoundary>2000-01-01T00:17:00</StartBoundary>",
                                "<Command>C:\\Program Files\\A &amp; B\\Sorvel.exe</Command><Arguments>run</Arguments>"})
        EXPECT_NE(calls.find(setting), std::string::npos) << setting << " not in:\n" << calls;
    EXPECT_EQ(calls.find("/TR"), std::string::npos) << calls;
    // The definition file is gone once the task is made.
    const std::string file = first.substr(first.find("/XML ") + 5, first.size() - first.find("/XML ") - 5 - 3);
    // The name was cut out of the first call: the 5 skips "/XML " and the 3 drops " /F" at the
    // end. No size means that there is no such file.
    EXPECT_FALSE(platform::fileSize(file)) << file;

    // Other requests go to the tool as they are.
    auto del = platform::runTaskScheduler({"/Delete", "/TN", "Sorvel", "/F"});
    ASSERT_TRUE(del) << del.error().text();
    EXPECT_NE(schtasks.calls().find("schtasks /Delete /TN Sorvel /F\n"), std::string::npos) << schtasks.calls();
}

TEST(WindowsTask, WhatTheDefinitionCannotCarryIsRefusedBeforeAnythingRuns) {
    StandIn schtasks("schtasks", 0);
    const std::vector<std::string> base = {"/Create", "/TN", "Sorvel", "/TR", "\"C:\\S\\Sorvel.exe\" run"};
    // An hour past 23, an hour of one digit, a minute past 59, a daily schedule, an interval of
    // zero or of no number, an account to run as, and an option without its value. Each is tried
    // alone on top of base.
    const std::vector<std::vector<std::string>> extras = {
        {"/ST", "24:00"}, {"/ST", "0:05"}, {"/ST", "00:60"}, {"/SC", "DAILY"}, {"/MO", "0"}, {"/MO", "x"}, {"/RU", "SYSTEM"}, {"/ST"}};
    for (const auto& extra : extras) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = platform::runTaskScheduler(args);
        EXPECT_FALSE(r) << extra[0] << (extra.size() > 1 ? " " + extra[1] : "");
    }
    EXPECT_FALSE(platform::runTaskScheduler({"/Create", "/TN", "Sorvel", "/F"})) << "no /TR";
    // Checked once, after all nine requests: an empty log shows that none of them reached the
    // tool.
    EXPECT_EQ(schtasks.calls(), "");
}

TEST(WindowsRights, AdministratorRightsAreToldFromTheTokenAlone) {
    bool answers[2];
    for (int status : {0, 2}) {
        // A failing "net session" is what a stopped Server service gives.
        StandIn net("net", status);
        answers[status ? 1 : 0] = platform::isAdmin();
        EXPECT_EQ(net.calls(), "") << "a tool was asked";
    }
    // The answer itself depends on who runs the tests, so what is checked is that the tool's
    // status makes no difference to it.
    EXPECT_EQ(answers[0], answers[1]);

    // The same account with the Administrators group for denying only, as a
    // user's filtered token has it.
    HANDLE own = nullptr, limited = nullptr;
    // The restricted token's handle gets the same access rights as this one, and
    // CreateProcessAsUserW needs query, duplicate and assign-primary on it.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &own));
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size));
    SID_AND_ATTRIBUTES deny{sid, 0};
    // One SID is passed for disabling. The group stays in the token but counts for denying only,
    // so a check that merely looked for it in the list of groups would say yes.
    ASSERT_TRUE(CreateRestrictedToken(own, 0, 1, &deny, 0, nullptr, 0, nullptr, &limited)) << GetLastError();
    EXPECT_FALSE(platform::win::tokenIsAdmin(limited));

    // Sorvel.exe started with that token tells the same in its log.
    Scratch scratch;
    const std::string local = scratch.at("local");
    // Must be set before the process is started: the null environment passed below makes the child
    // inherit this one, and its log then lands in the scratch folder.
    EnvSet data("LOCALAPPDATA", &local);
    // A string of its own, since CreateProcessAsUserW may write into the command line it is given.
    // The quotes keep a path with blanks together, as no separate program name is passed.
    std::wstring line = L"\"" + *platform::win::wide(SORVEL_EXE) + L"\" version";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // A restricted form of the caller's own token does not need the privilege to assign primary
    // tokens, so an ordinary account can run this.
    ASSERT_TRUE(CreateProcessAsUserW(limited, nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                     &si, &pi))
        << GetLastError();
    WaitForSingleObject(pi.hProcess, 60000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    auto log = platform::readFile(platform::joinPath(local, "Sorvel\\sorvel.log"));
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_NE(log->find("| admin=false |"), std::string::npos) << *log;
    CloseHandle(limited);
    CloseHandle(own);
}

TEST(WindowsPlaces, TheTemporaryFolderIsTheUsersOrNone) {
    // Scratch asks tempDir() for its place, so it is made before the rows change TMP and TEMP.
    Scratch scratch;
    std::string longFolder = scratch.root();
    while (longFolder.size() < 300) longFolder += "\\" + std::string(40, 't');
    ASSERT_FALSE(platform::makeDirs(longFolder, 0700));
    const std::string missing = scratch.at("missing");
    // A null pointer takes the variable away for that row. In the second row TEMP names a missing
    // folder, so asking it before TMP would give the wrong answer. In the last two, an empty
    // string is wanted rather than some other folder.
    struct Row {
        const char* name;
        const std::string* tmp;
        const std::string* temp;
        std::string want;
    } rows[] = {
        {"TEMP beyond MAX_PATH", nullptr, &longFolder, longFolder},
        {"TMP first", &longFolder, &missing, longFolder},
        {"a folder that is not there", nullptr, &missing, ""},
        {"neither TMP nor TEMP", nullptr, nullptr, ""},
    };
    for (const Row& row : rows) {
        EnvSet tmp("TMP", row.tmp), temp("TEMP", row.temp);
        EXPECT_EQ(platform::tempDir(), row.want) << row.name;
    }
}

TEST(WindowsPlaces, ThePCsNameIsItsHostNameAsWritten) {
    // Under Wine the host's own name is at hand to compare with.
    auto host = platform::readFile("Z:\\proc\\sys\\kernel\\hostname");
    if (!host) GTEST_SKIP() << "no host name to compare with outside Wine";
    std::string want = host->substr(0, host->find_first_of(".\n"));
    EXPECT_EQ(platform::computerName(), want);
}

TEST(WindowsRules, SlashesSeparateRulePathElementsAsBackslashesDo) {
    Scratch scratch;
    for (const char* f : {"x0", "x1", "y"}) ASSERT_FALSE(platform::makeDirs(scratch.at(f), 0700));
    auto forward = [](std::string p) {
        for (char& c : p)
            if (c == '\\') c = '/';
        return p;
    };
    // "x*" takes x0 and x1 and leaves y. The forms written with slashes must give the very same
    // strings, backslashes included, since the lists are compared whole.
    const auto back = expandRule(scratch.at("x*"));
    EXPECT_EQ(back.size(), 2u);
    EXPECT_EQ(expandRule(forward(scratch.at("x*"))), back);
    EXPECT_EQ(expandRule(forward(scratch.root()) + "/x?"), back);
    EXPECT_EQ(expandRule(forward(scratch.at("x0"))), std::vector<std::string>{scratch.at("x0")});
}

TEST(WindowsPlaces, ARootBeyondMaxPathIsReachedAndResolved) {
    Scratch scratch;
    std::string deep = scratch.root();
    while (deep.size() < 320) deep += "\\" + std::string(50, 'd');
    ASSERT_FALSE(platform::makeDirs(deep, 0700));
    ASSERT_FALSE(platform::writeFile(deep + "\\f.tmp", "12345", 0600));
    auto place = platform::realPlace(deep);
    ASSERT_TRUE(place) << place.error().text();
    EXPECT_EQ(normPath(place->path), normPath(deep));
    EXPECT_FALSE(place->foreignLink);
    auto folder = platform::Folder::open(place->path, false);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(folder->id(), place->id);
    auto names = folder->list();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"f.tmp"});
}

TEST(WindowsFiles, AFileHeldWithDeleteSharingIsNotCountedAsRemoved) {
    Scratch scratch;
    const std::string file = scratch.at("held.tmp");
    ASSERT_FALSE(platform::writeFile(file, "bytes", 0600));
    Event ready, go;
    auto holder = platform::startProgram({SORVEL_TEST_HELPER, {"hold", file, ready.name(), go.name()}, {}, {}});
    ASSERT_TRUE(holder) << holder.error().text();
    // The deletion must not start before the holder has the file open, or there would be nothing
    // to hold it back.
    ASSERT_TRUE(ready.waitSet()) << "the holder did not open the file";
    auto folder = platform::Folder::open(scratch.root(), false);
    ASSERT_TRUE(folder);
    auto info = folder->entry("held.tmp");
    ASSERT_TRUE(info);
    auto held = folder->hold("held.tmp", info->stamp());
    // A refusal can come from hold() or from finish(). Both are turned into one error here, so
    // finished is empty only when the file was reported as removed.
    MaybeError finished = held.file ? held.file->finish() : MaybeError(Error::plain(held.why));
    const bool nameStayed = static_cast<bool>(platform::pathInfo(file, false));
    go.set();
    EXPECT_EQ(platform::waitForExit(*holder), 0);
    // Either the name went at once, or the file does not count as removed.
    if (!nameStayed) SUCCEED() << "the name went at once";
    else EXPECT_TRUE(finished) << "counted as removed while its name stayed";
}

// Whether the system tells which processes have a file open (Wine 8 does not).
bool systemListsHolders(const std::string& file) {
    platform::win::Handle h(CreateFileW(platform::win::wide(file)->c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                        nullptr));
    // The list of processes is not read: a status of 0 or more is enough to show that the system
    // can answer the question.
    ULONG_PTR ids[64] = {};
    IO_STATUS_BLOCK io{};
    return h.valid() &&
           NtQueryInformationFile(h.get(), &io, ids, sizeof ids, static_cast<FILE_INFORMATION_CLASS>(47)) >= 0;
}

TEST(WindowsFiles, AFileHeldForItsAttributesAloneIsKeptAndStaysOnceItsHolderLetsGo) {
    struct Row {
        const char* holder;  // the helper's verb: its sharing
    } rows[] = {{"hold-unshared"}, {"hold"}};
    std::string wentLater;  // the holders whose file went once they let go
    for (const Row& row : rows) {
        SCOPED_TRACE(row.holder);
        Scratch scratch;
        const std::string held = scratch.at("held.tmp"), free = scratch.at("free.tmp");
        ASSERT_FALSE(platform::writeFile(held, "bytes", 0600));
        ASSERT_FALSE(platform::writeFile(free, "other", 0600));
        Event ready, go;
        auto holder = platform::startProgram({SORVEL_TEST_HELPER, {row.holder, held, ready.name(), go.name()}, {}, {}});
        ASSERT_TRUE(holder) << holder.error().text();
        ASSERT_TRUE(ready.waitSet()) << "the holder did not open the file";
        // Counts the files whose finish() gave no error. The block after it closes the folder and
        // what was held there before the names are looked up.
        int removed = 0;
        {
            auto folder = platform::Folder::open(scratch.root(), false);
            ASSERT_TRUE(folder);
            for (const char* name : {"held.tmp", "free.tmp"}) {
                auto info = folder->entry(name);
                ASSERT_TRUE(info) << name;
                auto h = folder->hold(name, info->stamp());
                if (h.file && !h.file->finish()) ++removed;
            }
        }
        const bool heldStayed = static_cast<bool>(platform::pathInfo(held, false));
        const bool freeStayed = static_cast<bool>(platform::pathInfo(free, false));
        go.set();
        EXPECT_EQ(platform::waitForExit(*holder), 0);
        EXPECT_FALSE(freeStayed) << "a file nobody held was not removed";
        // Counted as removed only when its name went at once with it.
        EXPECT_EQ(removed, heldStayed ? 1 : 2);
        if (!heldStayed) continue;
        auto after = platform::readFile(held);
        const std::string probe = scratch.at("probe.tmp");
        // The file is gone after all. That is excused only where the system cannot list the
        // holders, which is asked about a new file because the held one no longer exists.
        // Otherwise the assertion below fails.
        if (!after && !platform::writeFile(probe, "", 0600) && !systemListsHolders(probe)) {
            wentLater += std::string(wentLater.empty() ? "" : ", ") + row.holder;
            continue;
        }
        ASSERT_TRUE(after) << "counted as kept, but gone once its holder let go: " << after.error().text();
        EXPECT_EQ(*after, "bytes");
    }
    // Skipped after the loop, so that both kinds of holder are tried first; GTEST_SKIP inside the
    // loop would leave the test at once.
    if (!wentLater.empty())
        GTEST_SKIP() << "this system does not tell which programs have a file open (FileProcessIdsUsingFileInformation), "
                        "so a deletion cannot tell that it is not the last to let go: the file went once its holder "
                        "let go ("
                     << wentLater << ")";
}

// The access entries of a file or folder, in the system's text form.
std::string accessOf(const std::string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    // dacl points into sd, so freeing sd at the end covers both. The system allocates sd and text
    // for the caller, who has to release them with LocalFree.
    if (GetNamedSecurityInfoW(platform::win::wide(path)->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return "(unreadable)";
    wchar_t* text = nullptr;
    std::string out = "(unreadable)";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        out = platform::win::narrowLossy(text);
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

TEST(WindowsRestore, WhatIsPutBackTakesTheAccessItsFolderPassesOn) {
    Scratch scratch;
    // A folder that passes an entry of its own on to what is made in it.
    const std::string dir = scratch.at("restored");
    ASSERT_FALSE(platform::makeDirs(dir, 0755));
    PSECURITY_DESCRIPTOR given = nullptr;
    // The text gives three entries, all passed on to files and folders (OICI): full access for the
    // user and for the system, and reading for the Users group. The last one is the mark looked
    // for at the end.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        (L"D:(A;OICI;FA;;;" + platform::win::userSid() + L")(A;OICI;FA;;;SY)(A;OICI;FR;;;BU)").c_str(), SDDL_REVISION_1,
        &given, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL entries = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(given, &present, &entries, &defaulted));
    // entries points into given, so given must not be freed before this call.
    EXPECT_EQ(SetNamedSecurityInfoW(platform::win::wide(dir)->data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, entries, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(given);

    auto folder = platform::Folder::open(dir, false);
    ASSERT_TRUE(folder) << folder.error().text();
    // The modes 0600 and 0700 name the owner alone, yet what is expected is the access that the
    // folder passes on. The file is written as file.part, finished and then placed as file.tmp,
    // and its access is read under that last name.
    auto file = folder->createFile("file.part", 0600);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_FALSE(file->append("data"));
    ASSERT_FALSE(file->finish(1700000000, 0));
    ASSERT_FALSE(file->place("file.tmp", nullptr));
    ASSERT_FALSE(folder->makeFolder("sub", 0700));

    // Beside each, the same made by any program.
    platform::win::Handle plain(CreateFileW(platform::win::wide(platform::joinPath(dir, "plain.tmp"))->c_str(), GENERIC_WRITE,
                                            0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(plain.valid());
    plain.reset();
    // Made without security attributes, so the system gives it what the folder passes on, and that
    // is the measure for "sub".
    ASSERT_TRUE(CreateDirectoryW(platform::win::wide(platform::joinPath(dir, "plainsub"))->c_str(), nullptr));
    struct Row {
        const char* ours;
        const char* anyProgram;
    } rows[] = {{"file.tmp", "plain.tmp"}, {"sub", "plainsub"}};
    for (const Row& row : rows) {
        const std::string ours = accessOf(platform::joinPath(dir, row.ours));
        EXPECT_EQ(ours, accessOf(platform::joinPath(dir, row.anyProgram))) << row.ours;
        // Wine keeps no access entries beyond the owner's, the group's and
        // everybody's mode bits, and marks none as inherited; Windows does.
        if (accessOf(platform::joinPath(dir, row.anyProgram)).find(";ID;") != std::string::npos)
            EXPECT_NE(ours.find(";ID;FR;;;BU)"), std::string::npos) << row.ours << ": " << ours;
    }
}

}  // namespace
}  // namespace sorvel
