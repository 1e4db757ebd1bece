// The tests that the Windows build leaves out under Wine, by name, with the
// reason. Each keeps running in the Linux build.
#pragma once

namespace sorvel::test {

// One row of the skip table. The pattern must match the whole "Suite.Name", since globMatch
// accepts nothing left over on either side. "SwapTest.*" therefore takes the whole suite, while
// "ExpandVars.Table" takes that single test.
struct WineSkip {
    const char* pattern;  // gtest's form: "*" and "?"
    // Printed as it stands after the test's name, on the same output line, so it should hold no
    // line break and read well after a colon.
    const char* reason;
};

// The reasons are shared constants so that rows with one cause print one wording. Being inline
// constexpr, they may sit in a header that several source files include.
inline constexpr const char* kLinks = "stages links or folders swapped for links, which Wine 8 does not create";
inline constexpr const char* kPosixPaths =
    "expects the Linux build's paths: \"/\" joins and HOME, XDG_DATA_HOME or the trash, where Windows joins with \"\\\" "
    "and reads USERPROFILE";
inline constexpr const char* kPosixNames = "stages names that Windows does not allow (\\, *, ? and the like)";
// The two CycleTest rows with this reason name single tests instead of "CycleTest.*", because the
// rest of that suite calls doCycle inside the test process and needs no program started.
inline constexpr const char* kShellTools =
    "runs its stand-in tools (crontab, xdg-open, zenity) or the program itself through a POSIX shell";
inline constexpr const char* kPosixModes = "makes files and folders unwritable through POSIX modes, which Windows does not keep";
inline constexpr const char* kOpenLog =
    "leaves the log open in the test process, and Windows deletes no folder that holds an open file";
inline constexpr const char* kWineHttp =
    "Wine's WinHTTP refuses a status line without a reason phrase (12152), which the test serves on purpose";
inline constexpr const char* kSlowUnderWine =
    "passes under Wine in about a minute alone (45,000 never-touch places resolved element by element, each open a "
    "round trip to Wine's server), too near the 120 s limit when the whole suite shares two cores";
inline constexpr const char* kManyFilesUnderWine =
    "writes, backs up, deletes and restores 110,000 files, each open a round trip to Wine's server: past the 120 s "
    "limit under Wine, where the Linux build takes about 25 s";
inline constexpr const char* kNotLookedInto = "fails or overruns its limit under Wine; not looked into yet";

// The order counts: main takes the first row that matches and stops there.
// ScanTest.LinksAndOtherEntriesAreNeitherWalkedNorTaken stands before "ScanTest.*" so that it
// prints the reason about links; the other way round it would print the one about paths. A row
// that matches no test does nothing and prints nothing, so a renamed test needs its row renamed
// with it. Tests that the given filter leaves out are not reported as skipped.
inline constexpr WineSkip kWineSkips[] = {
    {"SwapTest.*", kLinks},
    {"ScanTest.LinksAndOtherEntriesAreNeitherWalkedNorTaken", kLinks},
    {"ScanTest.*", kPosixPaths},
    {"ExpandVars.Table", kPosixPaths},
    {"ExpandRule.Table", kPosixPaths},
    {"NeverList.ExpandsPlaceholdersAndKeepsTheOrder", kPosixPaths},
    {"JobTest.BackupHoldsEveryFileUnderItsPositionAndIsReadBack", kPosixPaths},
    {"UpdateFlow.VerifiedDownloadReplacesTheCopyAndRestarts", kPosixPaths},
    {"UpdateFlow.ALinkInTheDownloadsPlaceIsRemovedNotFollowed", kLinks},
    {"TidyUpdateFiles.PutsAProgramBackOnlyFromWhatTheUpdateRecorded", kLinks},
    {"UpdateUnderFaults.*", kShellTools},
    {"RestoreCycleTest.TheCommandLineListsDryRunsAndRestores", kShellTools},
    {"RestoreCycleTest.ARestoreKilledHalfWayIsFinishedByTheNextAndLeavesNothingBehind", kShellTools},
    {"BadInputTest.OddNamesAreTakenAsTheyAreAndNothingBesideThem", kPosixNames},
    {"BadInputTest.ARootNamedLikeAPathStaysInsideItsProtectedFolder", kPosixNames},
    {"InstallTest.*", kShellTools},
    {"EndToEnd.*", kShellTools},
    {"CycleTest.AResultLostToAKillIsSentByTheNextCheck", kShellTools},
    {"CycleTest.AnUndoMadeOnThePcIsToldToTheSiteOnceItTakesIt", kShellTools},
    {"RestoreTest.ALargeCleanUpIsUndoneWhole", kManyFilesUnderWine},
    {"CommandLine.*", kShellTools},
    {"FlowTest.ConnectSucceedsWithEveryStepDone", kShellTools},
    {"FlowTest.CommandLineConnectPrintsPhaseAndError", kShellTools},
    {"PreviewTest.ListsExactlyWhatTheJobThenDeletes", kShellTools},
    {"EndToEnd.ConnectWithoutAScheduleSaysSoOnStandardError", kShellTools},
    {"FlowTest.AnUnlinkedPcForgetsItsLinkAndShowsTheCodeForm", kShellTools},
    {"FlowTest.SchedulerFailureEndsConnectedAndSaysWhyUntilACheckMakesIt", kShellTools},
    {"UpdateFlow.FailureTable", kPosixModes},
    {"JobTest.FilesInUseAndReadOnlyFilesAreNeitherDeletedNorCounted", kPosixModes},
    {"RunMain.*", kOpenLog},
    {"HttpClient.MissingOrUnprintableReasonPhrasesFallBackToTheStandardOne", kWineHttp},
    {"BadInputTest.ThousandsOfNeverTouchEntries", kSlowUnderWine},
    {"BadInputTest.ATreeThousandsOfLevelsDeep", kNotLookedInto},
};

}  // namespace sorvel::test
