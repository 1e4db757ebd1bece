// The real binary, run in a sandbox.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/sandbox.h"

namespace sorvel {
namespace {

using test::Sandbox;

// Counts matches that do not overlap, as each search resumes behind the last one: "; ; ;" with ";
// " gives 2. The needle must not be empty, or the position would never move on and the loop would
// not end.
int countLines(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
}

TEST(CommandLine, VersionPrintsExactlyOneLine) {
    Sandbox sb;
    auto r = sb.run({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Sorvel 1.3.0\n");
    const std::string log = test::readText(sb.dataFile("sorvel.log"));
    // Counting line ends pins the log to exactly two lines: the start line with the raw arguments
    // and one more. The whole log is shown when the count is off.
    EXPECT_EQ(countLines(log, "\n"), 2) << log;
    EXPECT_NE(log.find("---- start ---- args=[version]"), std::string::npos);
    // Both are open to the owner alone: 0700 lets the owner enter the folder, 0600 lets the owner
    // read and write the log.
    EXPECT_EQ(test::modeOf(sb.dataDir()), 0700u);
    EXPECT_EQ(test::modeOf(sb.dataFile("sorvel.log")), 0600u);
}

TEST(CommandLine, RunWithoutAConnectionSendsNothing) {
    Sandbox sb;
    httplib::Server server;
    std::atomic<int> requests{0};
    // This handler runs before httplib looks for a route, so a request to whatever path is
    // counted, and Handled ends it there. The counter is atomic because httplib calls handlers on
    // its own threads.
    server.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.status = 500;
        return httplib::Server::HandlerResponse::Handled;
    });
    // The port is bound here, before the thread starts, so its number is known and the binary
    // finds it taken even if the thread is slow to begin.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });

    auto r = sb.run({"-server", "http://127.0.0.1:" + std::to_string(port), "run"});
    // The thread uses the server by reference, so it has to be stopped and joined before the
    // server goes out of scope. The join also means the count read below is final.
    server.stop();
    t.join();

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(requests.load(), 0);
    const std::string log = test::readText(sb.dataFile("sorvel.log"));
    // The needle includes the line's end, so the message must stop there, and the count of 1 rules
    // out a repeated warning.
    EXPECT_EQ(countLines(log, " WARN  scheduled check: not connected\n"), 1) << log;
}

TEST(CommandLine, UnknownFlagPrintsUsageAndLogsNothing) {
    Sandbox sb;
    auto r = sb.run({"-verbose", "version"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("-dry-run"), std::string::npos) << r.err;
    // A log file here would mean that logging had begun before the flags were found to be
    // malformed.
    EXPECT_FALSE(test::exists(sb.dataFile("sorvel.log")));
}

TEST(CommandLine, HelpExitsZero) {
    Sandbox sb;
    auto r = sb.run({"-help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Sorvel server"), std::string::npos);
}

TEST(CommandLine, ArgumentsOfAnyBytesAreHandled) {
    Sandbox sb;
    // A very long argument, an empty one, bytes that are not UTF-8, and such bytes as a flag's
    // value. Linux limits a single argument to 128 KiB, which 100000 bytes stay under, so the
    // process can still be started.
    const std::vector<std::vector<std::string>> odd = {
        {"version", std::string(100000, 'x')},
        {"version", ""},
        {"version", "\xff\xfe\x80 not utf-8"},
        {"-server", "\xff\xff", "version"},
    };
    for (const auto& args : odd) {
        auto r = sb.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Sorvel 1.3.0\n");
    }
    // The four runs share one sandbox and so one log; the long argument must still stand in it
    // uncut after the later runs.
    const std::string log = test::readText(sb.dataFile("sorvel.log"));
    EXPECT_NE(log.find("args=[version " + std::string(100000, 'x') + "]"), std::string::npos);
}

TEST(CommandLine, ADamagedConfigIsToldAndKeptAndTheStateIsLeftAlone) {
    Sandbox sb;
    // JSON that breaks off inside an array, so no parser can accept it.
    test::writeText(sb.dataFile("config.json"), "{\"token\": [");
    // The length is given because the text starts with a zero byte, at which a plain literal would
    // end: 2 control bytes and the 7 of "garbage" make 9.
    const std::string junk("\x00\x01garbage", 9);
    test::writeText(sb.dataFile("state.json"), junk);
    auto r = sb.run({"run"});
    EXPECT_EQ(r.status, 1);
    // The damaged file is moved rather than copied: the old name is gone and the new one holds the
    // same bytes. The state file, just as unreadable, must stay in place byte for byte.
    EXPECT_FALSE(test::exists(sb.dataFile("config.json")));
    EXPECT_EQ(test::readText(sb.dataFile("config.json.damaged")), "{\"token\": [");
    EXPECT_EQ(test::readText(sb.dataFile("state.json")), junk);
    const std::string log = test::readText(sb.dataFile("sorvel.log"));
    EXPECT_EQ(countLines(log, "/Sorvel/config.json is damaged and was not read: "), 1) << log;
    EXPECT_EQ(countLines(log, "; kept as "), 1) << log;
}

TEST(CommandLine, ADataFolderThatIsNoFolderIsToldOnStandardError) {
    struct Row {
        const char* name;
        bool link;  // a link to nothing, else a regular file
        const char* why;
    };
    for (const Row& row : {Row{"a regular file", false, "it is a file, not a folder"},
                           Row{"a link to nothing", true, "it is a link to something that does not exist"}}) {
        SCOPED_TRACE(row.name);
        Sandbox sb;
        // Only the parent is made, so that the data folder's own path is free for the file or the
        // link.
        std::filesystem::create_directories(sb.localAppData());
        if (row.link) std::filesystem::create_symlink(sb.root() + "/gone", sb.dataDir());
        else test::writeText(sb.dataDir(), "a file where the folder belongs");
        // The expected message in full. The first two runs must print exactly this on standard
        // error, so a second line there would fail them.
        const std::string said = "Sorvel cannot use its data folder " + sb.dataDir() + ": " + row.why + "\n";

        auto version = sb.run({"version"});
        // Printing the version does not depend on the folder, so it succeeds and still tells of
        // the problem; a scheduled run gives up with 1.
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, "Sorvel 1.3.0\n");
        EXPECT_EQ(version.err, said);

        auto run = sb.run({"run"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, said);

        // The window's start-failure box, which without a display is standard error too.
        // Its report goes to a port where nothing listens.
        auto window = sb.run({"-server", "http://127.0.0.1:9"}, {{"SORVEL_NO_BROWSER", "1"}});
        // The exit status stays 0 here although the window did not start. The text is searched for
        // rather than compared, so other output around it is allowed.
        EXPECT_EQ(window.status, 0);
        EXPECT_NE(window.err.find("Sorvel: Sorvel could not start its window.\n\n" + said), std::string::npos)
            << window.err;
    }
}

}  // namespace
}  // namespace sorvel
