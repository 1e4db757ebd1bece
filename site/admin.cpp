/*
 * Runs one console command: the first word picks a branch of runAdminCommand, which checks its
 * arguments, does the work through the store or the shared actions, and returns the exit status.
 * Results go to out, refusals and usage to err, so a script can read the one without the other.
 * Arguments are checked before the store is touched, so status 2 means that the command changed
 * nothing.
 */
#include "site/admin.h"

#include <algorithm>
#include <charconv>
#include <istream>
#include <ostream>
#include <random>

#include "core/clock.h"
#include "core/json_record.h"
#include "site/actions.h"
#include "site/api/bodies.h"
#include "site/owner.h"
#include "site/rule_set.h"
#include "site/secrets.h"
#include "site/try_limit.h"
#include "platform/platform.h"

namespace sorvel::site {
namespace {

// The whole text must be a number above 0: 12a stops at the a, -3 is read but too low, and a
// number too large for 64 bits sets ec. id may be written even when the answer is false, so use it
// only after true.
bool parseId(const std::string& text, std::int64_t& id) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size() && id > 0;
}

int refuse(std::ostream& err, const std::string& why) {
    err << "sorvel-site: " << why << "\n";
    return 1;
}

int usage(std::ostream& err, const std::string& why) {
    err << "sorvel-site: " << why << "\n\n" << siteUsage();
    return 2;
}

std::string noSuchPc(const std::string& id) { return "There is no linked PC with the id " + id + "."; }

constexpr int kPcsPerPage = 500;

// demo-history: how many days unless told, and at most the days kept.
constexpr std::int64_t kDemoDays = 14;
constexpr std::int64_t kMostDemoDays = kHistoryKept / kDaySlot;

// Made-up days for a PC's chart from `from` up to (not including) `until`:
// a check a day whose figure grows around `around`, and every few days a
// clean-up that frees from megabytes to gigabytes. The same PC gets the
// same days, so that a page shown twice looks the same.
std::vector<HistoryEvent> demoEvents(std::int64_t pcId, std::int64_t around, std::int64_t from, std::int64_t until) {
    constexpr double kMB = 1024.0 * 1024, kMost = static_cast<double>(kMaxFigure);
    // The C++ standard fixes this generator's sequence for a given seed, and part scales it by
    // hand because the standard distributions may differ between libraries. Each draw moves the
    // sequence on, so adding or reordering one changes the days that a PC gets.
    std::mt19937_64 random(static_cast<std::uint64_t>(pcId));
    auto part = [&](double lo, double hi) { return lo + (hi - lo) * static_cast<double>(random() % 1001) / 1000; };
    // Sizes that a clean-up of temporary files, caches and old updates frees.
    const double kFreed[] = {9 * kMB, 700 * kMB, 60 * kMB, 2.5 * 1024 * kMB};
    // A check that found 0 bytes still gives a base of 2 GiB, so found starts at 1.4 GiB.
    // std::clamp needs its low bound not above the high one, so kMaxFigure must stay at 8 GiB or
    // more.
    const double base = std::clamp(static_cast<double>(around), 2048 * kMB, kMost / 4);
    double found = base * 0.7;
    std::vector<HistoryEvent> out;
    int sinceCleanUp = 0, cleanUps = 0;
    for (std::int64_t day = from; day < until; day += kDaySlot) {
        const std::int64_t at = day + static_cast<std::int64_t>(part(0, 4)) * kHourSlot;
        if (at >= until) break;
        found = std::min(found + base * part(0.01, 0.06), kMost);
        out.push_back({at, static_cast<std::int64_t>(found), 0});
        // The limit is drawn anew after each check, from 3 to 5: a clean-up can follow the third
        // check and is due by the fifth, unless it would fall at or past until, where the PC's own
        // history starts.
        if (++sinceCleanUp < 3 + static_cast<int>(random() % 3) || at + 2 * kHourSlot >= until) continue;
        // A clean-up frees at most half of what is found, so found stays above 0: with 1.6 GiB
        // found, the 2.5 GiB size frees 0.8 GiB.
        const double freed = std::min(kFreed[cleanUps++ % std::size(kFreed)] * part(0.8, 1.2), found / 2);
        found -= freed;
        out.push_back({at + 2 * kHourSlot, std::nullopt, static_cast<std::int64_t>(freed)});
        sinceCleanUp = 0;
    }
    return out;
}

constexpr const char* kPasswordIsSet =
    "The owner's password is set already: a set-up link would replace it. Sign in with signin-link, or set "
    "another password with password.";
constexpr const char* kNoPasswordYet =
    "No password is set yet: the set-up link that the site printed sets one (setup-link prints a fresh one).";

// One element of the list as the whole list's dump(2) would indent it.
std::string indented(const std::string& text) {
    std::string out = "  ";
    // JSON escapes a line break inside a string, so each one met here is layout and can be
    // indented without changing a value.
    for (char c : text) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

// Failures come back through failed, as the return value is the JSON itself; the caller must test
// it before printing. A PC with no totals, or whose stored items do not parse, gets an empty list
// of items.
json::Value pcJson(Store& store, const PcRow& pc, MaybeError& failed) {
    json::Value items = json::Value::array();
    if (auto totals = store.latestTotals(pc.id); !totals) {
        failed = totals.error();
    } else if (*totals) {
        if (auto parsed = json::parse((*totals)->itemsJson)) items = *parsed;
    }
    json::Value jobs = json::Value::array();
    if (auto rows = store.jobs(pc.id, kJobsKept); !rows) {
        failed = rows.error();
    } else {
        for (const auto& j : *rows) {
            jobs.push_back(json::Value{{"id", j.id},
                                       {"itemIds", j.itemIds},
                                       {"state", j.state == JobState::Waiting ? "waiting" : "done"},
                                       {"freedBytes", j.freedBytes},
                                       {"detail", j.detail}});
        }
    }
    return json::Value{{"id", pc.id}, {"name", pc.name}, {"lastCheck", pc.lastCheck}, {"items", items}, {"jobs", jobs}};
}

}  // namespace

int runAdminCommand(const SiteFlags& flags, Store& store, std::istream& in, std::ostream& out, std::ostream& err) {
    const auto& cmd = flags.command;
    // at throws on an empty command, so the caller must pass at least the command's name.
    const std::string& name = cmd.at(0);
    const std::size_t args = cmd.size() - 1;

    if (name == "code") {
        if (args != 0) return usage(err, "code takes no arguments");
        auto code = issueCode(store, unixNow());
        if (!code) return refuse(err, code.error().text());
        out << showCode(*code) << "\n";
        return 0;
    }
    if (name == "pcs") {
        if (args != 0) return usage(err, "pcs takes no arguments");
        // A page at a time, each PC written as it comes: a fleet of a
        // million is never held in memory, nor the database's lock kept.
        std::optional<PcCursor> after;
        bool first = true;
        for (;;) {
            auto page = store.pcsAfter(after, "", kPcsPerPage);
            if (!page) return refuse(err, page.error().text());
            for (const auto& pc : *page) {
                MaybeError failed;
                const json::Value one = pcJson(store, pc, failed);
                if (failed) return refuse(err, failed->text());
                out << (first ? "[\n" : ",\n") << indented(one.dump(2));
                first = false;
            }
            // A short page is the last. With exactly 500 PCs the second page is empty and ends the
            // loop here, before back() would be called on it.
            if (page->size() < static_cast<std::size_t>(kPcsPerPage)) break;
            // Both values are needed: PCs can share a last check, and the id then tells where to
            // go on.
            after = PcCursor{page->back().lastCheck, page->back().id};
        }
        out << (first ? "[]\n" : "\n]\n");
        return 0;
    }
    if (name == "clean") {
        std::int64_t id = 0;
        if (args < 2) return usage(err, "clean needs a PC and at least one category");
        if (!parseId(cmd[1], id)) return usage(err, "a PC is named by its id, a number");
        // The flag tells a folder given as empty, which clears the setting, from none given. The
        // folder is saved before the job is asked for and stays saved if the job is refused.
        if (flags.backupGiven) {
            if (auto e = setBackupFolder(store, id, flags.backupDir)) return refuse(err, e->text());
        }
        auto job = startCleanup(store, id, {cmd.begin() + 2, cmd.end()}, unixNow());
        if (!job) return refuse(err, job.error().text());
        out << job->id << "\n";
        return 0;
    }
    if (name == "unlink") {
        std::int64_t id = 0;
        if (args != 1 || !parseId(cmd[1], id)) return usage(err, "unlink needs one PC id");
        auto done = store.unlinkPc(id);
        if (!done) return refuse(err, done.error().text());
        if (!*done) return refuse(err, noSuchPc(cmd[1]));
        return 0;
    }
    if (name == "demo-history") {
        std::int64_t id = 0, days = kDemoDays;
        if (args < 1 || args > 2 || !parseId(cmd[1], id)) return usage(err, "demo-history needs one PC id");
        if (args == 2 && (!parseId(cmd[2], days) || days > kMostDemoDays))
            return usage(err, "demo-history takes 1 to " + std::to_string(kMostDemoDays) + " days");
        auto pc = store.pc(id);
        if (!pc) return refuse(err, pc.error().text());
        if (!*pc || (*pc)->unlinked) return refuse(err, noSuchPc(cmd[1]));
        auto points = store.history(id);
        if (!points) return refuse(err, points.error().text());
        // Takes the first point that has a found figure; points without one are passed over, while
        // a figure of 0 counts.
        auto checked = std::find_if(points->begin(), points->end(), [](const HistoryPoint& p) { return p.foundBytes; });
        // The made-up days end where the PC's own begin, at a check of its
        // own: its next check then moves the fleet's month by what it sent.
        if (checked == points->end())
            return refuse(err, "PC " + cmd[1] + " has not sent a check yet: the demonstration leads up to its first.");
        // front() is allowed here, since a check was found and the list is therefore not empty. A
        // history that already reaches back past from gives no events.
        const std::int64_t from = unixNow() - days * kDaySlot, until = points->front().slot;
        const auto events = demoEvents(id, *checked->foundBytes, from, until);
        if (events.empty()) {
            out << "PC " << cmd[1] << "'s history reaches back " << days << " days already: nothing added.\n";
            return 0;
        }
        if (auto e = store.addOlderHistory(id, events)) return refuse(err, e->text());
        out << "Demonstration data: " << events.size() << " made-up checks and clean-ups before PC " << cmd[1]
            << "'s own history, in its chart only.\n";
        return 0;
    }
    if (name == "rules") {
        if (args > 1) return usage(err, "rules takes at most one file");
        if (args == 0) {
            auto rules = currentRuleSet(store);
            if (!rules) return refuse(err, rules.error().text());
            out << *rules << (rules->empty() || rules->back() != '\n' ? "\n" : "");
            return 0;
        }
        auto text = platform::readFile(cmd[1]);
        if (!text) return refuse(err, "cannot read " + cmd[1] + ": " + text.error().text());
        // Checked before it is saved, so a bad file leaves the stored rule set as it was.
        if (auto e = checkRuleSet(*text)) return refuse(err, cmd[1] + ": " + e->text());
        if (auto e = store.setRules(*text)) return refuse(err, e->text());
        return 0;
    }
    if (name == "password") {
        if (args != 0) return usage(err, "password reads the password from standard input");
        // Read from standard input, since arguments can show up in the process list and the
        // shell's history. getline keeps the \r of a Windows line end, which would otherwise
        // become part of the password.
        std::string password;
        std::getline(in, password);
        if (!password.empty() && password.back() == '\r') password.pop_back();
        if (auto e = setOwnerPassword(store, password)) return refuse(err, e->text());
        return 0;
    }
    if (name == "setup-link" || name == "signin-link") {
        if (args != 0) return usage(err, name + " takes no arguments");
        const LinkBase base = linkBase(flags);
        if (!base.problem.empty()) return usage(err, base.problem);
        auto hash = store.passwordHash();
        if (!hash) return refuse(err, hash.error().text());
        // The two commands exclude each other: setup-link works only while no password is set,
        // signin-link only once one is.
        if (name == "setup-link") {
            if (!hash->empty()) return refuse(err, kPasswordIsSet);
            auto key = openSetupKey(store, SetupKey::Fresh);
            if (!key) return refuse(err, key.error().text());
            if (!*key) return refuse(err, kPasswordIsSet);  // set a moment ago
            out << setupLinkLine(base.address, **key) << "\n";
            return 0;
        }
        if (hash->empty()) return refuse(err, kNoPasswordYet);
        auto key = openSigninLink(store, unixNow());
        if (!key) return refuse(err, key.error().text());
        out << signinLinkLine(base.address, *key) << "\n";
        return 0;
    }
    if (name == "unlock") {
        if (args != 0) return usage(err, "unlock takes no arguments");
        if (auto e = SignInLimits(store).clear()) return refuse(err, e->text());
        out << "The limits on wrong passwords are cleared: every browser may sign in again.\n";
        return 0;
    }
    return usage(err, "unknown command " + name);
}

}  // namespace sorvel::site
