/*
 * Answers the browser's requests for the owner's site: signing in, first set-up, the list of PCs,
 * the actions on one PC, problem reports, rules and the release. The routes are bound at the end
 * to the methods of one shared object, which also holds the count of sign-in tries. Pages of a
 * signed-in owner pass through a common gate that checks the session and a post's form token,
 * while sign-in and set-up do their own checks. A handler then fills a view and sends it, or makes
 * a change through the store and redirects. A refusal the owner can mend is shown again beside its
 * form, and a failure of the site itself is logged and answered with a general page.
 */
#include "site/pages/pages.h"


#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/clock.h"
#include "site/actions.h"
#include "site/http/routes.h"
#include "site/owner.h"
#include "site/pages/form_limits.h"
#include "site/pages/render.h"
#include "site/pages/session.h"
#include "site/pages/undo.h"
#include "site/pages/views.h"
#include "site/rule_set.h"
#include "site/secrets.h"
#include "site/site.h"
#include "site/try_limit.h"

namespace sorvel::site {
namespace {

using http::Request;
using http::Response;

constexpr std::string_view kWrongPassword = "That password is not right.";
// The gap is filled by inMinutes, which brings its own "in", so the text must not add one.
constexpr std::string_view kTooManyTries = "Too many wrong passwords from here. You can try again {}.";
// Shown when the limit of the whole account refused the try, not that of one address or device.
constexpr std::string_view kTooManyForAccount =
    "Too many wrong passwords lately. Browsers that have not signed in here before can try again {}.";
constexpr std::string_view kLinkUsed = "This sign-in link was used already: each works once.";
constexpr std::string_view kLinkExpired = "This sign-in link has expired.";
constexpr std::string_view kLinkUnknown = "This is not a sign-in link of this site, or not all of it.";
constexpr std::string_view kPasswordsDiffer = "The two passwords are not the same.";
// Answers a form token that does not match (403) and a reports form whose id is not readable
// (400).
constexpr std::string_view kBadForm =
    "This form has expired or did not come from this site. Go back, reload the page and try again.";
constexpr std::string_view kNoSuchPc = "There is no linked PC at this address.";
constexpr std::string_view kNoSuchReport = "There is no such problem report: it may have been dismissed already.";

// "in 12 minutes", rounded up so that the page never promises an end too early.
std::string inMinutes(std::int64_t seconds) {
    // 60 seconds give (60 + 59) / 60 = 1 minute and 61 give 2. The floor of 1 covers a lock that
    // ends this second or has just ended.
    const std::int64_t minutes = std::max<std::int64_t>(1, (seconds + 59) / 60);
    return fmt::format("in {} minute{}", minutes, minutes == 1 ? "" : "s");
}

// Called for outcomes other than Open. Whatever is neither used nor expired gets the text for an
// unknown link.
std::string_view linkRefusal(LinkOutcome outcome) {
    switch (outcome) {
    case LinkOutcome::Used: return kLinkUsed;
    case LinkOutcome::Expired: return kLinkExpired;
    default: return kLinkUnknown;
    }
}

// An id as the site and its database hand them out: digits only.
std::optional<std::int64_t> idIn(const std::string& text) {
    std::int64_t id = 0;
    // from_chars stops at the first character that is not a digit and reports overflow in `ec`, so
    // the end has to be checked as well: "12a" would otherwise pass as 12.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The empty test stands first because the next ones read text[0]. The sign is tested by hand
    // since from_chars accepts a minus. Zero is no id.
    if (text.empty() || text[0] == '-' || text[0] == '+' || ec != std::errc{} || end != text.data() + text.size() ||
        id <= 0)
        return std::nullopt;
    return id;
}

// What the PC's page confirms after a form went through: "?done=WHAT",
// and the card of that form in view.
std::string doneAt(std::string_view what, std::string_view card) {
    // The fragment has to follow the query: a "#" placed before it would keep the query in the
    // browser.
    return fmt::format("?done={}{}{}", what, card.empty() ? "" : "#", card);
}

// Picks out of the address one of the words this site writes there itself. Any other text counts
// as no word, so an edited address cannot put words of its own on the page.
std::string_view doneOf(const Request& req) {
    const std::string done = req.get_param_value("done");
    for (std::string_view known : {kDoneBackup, kDonePlan, kDoneCancel})
        if (done == known) return known;
    return {};
}

// The id in the path, of the pattern's group `group`.
std::optional<std::int64_t> idOf(const Request& req, std::size_t group) {
    // Group 0 is the whole path, so ids start at group 1. A group the pattern does not have reads
    // as empty text, which idIn refuses.
    return idIn(req.matches.size() > group ? req.matches[group].str() : "");
}

std::optional<std::int64_t> pcIdOf(const Request& req) { return idOf(req, 1); }

// Holds the handlers and what they share between requests. What belongs to one request travels in
// the arguments, so nothing about an owner is kept here. The two pointer types tell the handlers
// apart: a Signed one takes an Owner and so can be reached just through asOwner, an Open one runs
// without a session.
class Pages {
public:
    explicit Pages(Site& site) : site_(site) {}

    using Open = void (Pages::*)(const Request&, Response&);
    using Signed = void (Pages::*)(const Request&, Response&, const Owner&);

    // Pages behind the sign-in: the owner's session, and for a POST the
    // form token of that session.
    void asOwner(const Request& req, Response& res, Signed handler) {
        // The result has two layers: an error means the session could not be looked up, an empty
        // value means nobody is signed in. Only the second leads to the sign-in page, so that a
        // failing store does not look like a lost session.
        auto owner = ownerOf(site_.store, req, unixNow());
        if (!owner) return failed(res, owner.error(), nullptr);
        if (!*owner) return redirect(res, "/signin");
        // A browser sends the session's cookie along with a form posted from another site too. The
        // token is what shows that the form came from a page of this session.
        if (req.method == "POST" && !formTokenMatches(req, **owner))
            return sendMessage(res, 403, "Form refused", kBadForm, &**owner);
        (this->*handler)(req, res, **owner);
    }

    // ---- signing in and out

    void signinForm(const Request& req, Response& res) {
        // If the session cannot be read, the form is shown all the same, and the post will report
        // a failure that lasts.
        auto owner = ownerOf(site_.store, req, unixNow());
        if (owner && *owner) return redirect(res, "/");
        signinPage(res, 200, "");
    }

    // Counts the try, checks the password, then gives the try back if it was right. The order
    // matters: posts that arrive together are each counted before the slow check, so they cannot
    // all slip in under the limit.
    void signin(const Request& req, Response& res) {
        auto hash = site_.store.passwordHash();
        if (!hash) return failed(res, hash.error(), nullptr);
        // No password is set yet, so there is nothing to guess: the page says so, and no try is
        // counted.
        if (hash->empty()) return signinPage(res, 409, "");
        auto device = knownDevice(site_.store, req);
        if (!device) return failed(res, device.error(), nullptr);
        const std::int64_t now = unixNow();
        // The device is empty for a browser that has not signed in here before. Both it and the
        // address go to the limits, and the refund has to name the same pair.
        auto refusal = tries_.take(req.remote_addr, *device, now);
        if (!refusal) return failed(res, refusal.error(), nullptr);
        if (*refusal != SignInLimits::Refusal::None) return locked(req, res, *device, *refusal, now);
        if (!passwordMatches(formValue(req, "password"), *hash)) return signinPage(res, 401, kWrongPassword);
        if (auto e = tries_.refund(req.remote_addr, *device)) return failed(res, *e, nullptr);
        // The clock is read again because checking the password takes a while, and the session
        // should start from now.
        signedInHere(res, unixNow(), *device);
    }

    // A one-time link from the console: its page asks first, so that a
    // link preview that fetches it cannot use it up.
    void linkForm(const Request& req, Response& res) {
        const std::string key = req.get_param_value("key");
        // Looks at the link without using it. The key goes into the form, and the post of that
        // form spends it.
        auto state = signinLinkState(site_.store, key, unixNow());
        if (!state) return failed(res, state.error(), nullptr);
        if (*state != LinkOutcome::Open) return linkInvalid(res, *state);
        View view("signin", "Sign in");
        view.page().SetValueAndShowSection("KEY", key, "LINK");
        send(res, view);
    }

    void linkSignin(const Request& req, Response& res) {
        // Looked up before the link is spent: a store failure here leaves the link good for
        // another try.
        auto device = knownDevice(site_.store, req);
        if (!device) return failed(res, device.error(), nullptr);
        const std::int64_t now = unixNow();
        // The try limits are not asked here, so the console's link still works while passwords are
        // locked out. Using and testing the link are one call, so there is no gap between a check
        // and the use.
        auto used = useSigninLink(site_.store, formValue(req, "key"), now);
        if (!used) return failed(res, used.error(), nullptr);
        if (*used != LinkOutcome::Open) return linkInvalid(res, *used);
        signedInHere(res, now, *device);
    }

    void signout(const Request&, Response& res, const Owner& owner) {
        // The session is ended in the store first, and the cookie that comes back then replaces
        // the browser's one.
        auto cookie = endSession(site_.store, owner, site_.https);
        if (!cookie) return failed(res, cookie.error(), &owner);
        res.set_header("Set-Cookie", *cookie);
        redirect(res, "/signin");
    }

    void setupForm(const Request& req, Response& res) {
        const std::string key = req.get_param_value("key");
        // Opening the page does not claim the key, so it can be loaded again until a password is
        // set.
        if (!setupKeyMatches(site_.store, key)) return setupInvalid(res);
        setupPage(res, 200, key, "");
    }

    void setup(const Request& req, Response& res) {
        const std::string key = formValue(req, "key");
        // Checked before the password is looked at, so a post with a stale key costs no hashing.
        // The claim below decides again, as the key may be taken in between.
        if (!setupKeyMatches(site_.store, key)) return setupInvalid(res);
        const std::string password = formValue(req, "password");
        if (password != formValue(req, "repeat")) return setupPage(res, 400, key, kPasswordsDiffer);
        auto claimed = setPasswordWithSetupKey(site_.store, key, password);
        // Two kinds of error share one result. A failure of the site is logged and gets the
        // general page, while a refusal such as a too short password is worded for the owner and
        // goes back beside the form, with the key still open.
        if (!claimed && claimed.error().isNetErr()) return failed(res, claimed.error(), nullptr);
        if (!claimed) return setupPage(res, 400, key, claimed.error().text());
        // Another post with this link won the race a moment ago.
        if (!*claimed) return setupInvalid(res);
        signedIn(res, unixNow());
    }

    // ---- the owner's pages

    void home(const Request& req, Response& res, const Owner& owner) { homePage(res, owner, 200, "", homeQueryOf(req)); }

    // The code is shown in the answer to the post, not after a redirect, which would have to carry
    // it in the address. Reloading that page therefore posts again and asks for another code.
    void code(const Request&, Response& res, const Owner& owner) {
        auto code = issueCode(site_.store, unixNow());
        if (!code) return failed(res, code.error(), &owner);
        homePage(res, owner, 200, *code);
    }

    void pc(const Request& req, Response& res, const Owner& owner) { pcPage(req, res, owner, {}, doneOf(req)); }

    void clean(const Request& req, Response& res, const Owner& owner) {
        // The return type is spelled out because the two branches differ: a started job has
        // nothing more to tell here, so it becomes "no error".
        onPc(req, res, owner, "CLEAN", [&](std::int64_t id) -> MaybeError {
            auto job = startCleanup(site_.store, id, formValues(req, "item"), unixNow());
            return job ? MaybeError{} : job.error();
        });
    }

    void backup(const Request& req, Response& res, const Owner& owner) {
        // The second part names the card to bring into view, so the browser lands on the form that
        // was just sent.
        onPc(req, res, owner, "BACKUP",
             [&](std::int64_t id) { return setBackupFolder(site_.store, id, formValue(req, "folder")); },
             doneAt(kDoneBackup, "backup"));
    }

    void plan(const Request& req, Response& res, const Owner& owner) {
        onPc(req, res, owner, "PLAN", [&](std::int64_t id) {
            const std::string days = formValue(req, "days");
            std::int64_t n = 0;
            // The whole text has to be a number: "7" gives 7, while "7x" and an empty field give
            // 0.
            auto [end, ec] = std::from_chars(days.data(), days.data() + days.size(), n);
            if (ec != std::errc{} || end != days.data() + days.size()) n = 0;  // refused as out of range
            return setPlanOf(site_.store, id, formValue(req, "mode"), n);
        }, doneAt(kDonePlan, "plan"));
    }

    // Two posts, each with the form token: the first shows what the undo
    // puts back, the second (confirm=yes) asks the PC for it.
    void undo(const Request& req, Response& res, const Owner& owner) {
        const std::string jobId = formValue(req, "job");
        if (formValue(req, "confirm") == "yes") {
            return onPc(req, res, owner, "UNDO",
                        [&](std::int64_t id) { return startRestore(site_.store, id, jobId, unixNow()); });
        }
        // From here on it is the first post: the preview is built, and nothing is asked of the PC.
        auto id = pcIdOf(req);
        if (!id) return notFound(res, owner);
        auto pc = linkedPc(site_.store, *id);
        if (!pc) return notLinked(res, owner, pc.error());
        View view("undo", "Undo this clean-up");
        view.signedIn(owner, "HOME");
        // Filled in by showUndo. Added means that the undo can go ahead, and then the confirming
        // page is sent. Any other outcome leads back to the PC's page with the reason.
        RestoreOutcome outlook = RestoreOutcome::NotFound;
        if (auto e = showUndo(view, site_.store, *pc, jobId, outlook)) return failed(res, *e, &owner);
        if (outlook != RestoreOutcome::Added) {
            // Starts as "no job" so that the store is asked just when a waiting job is what stands
            // in the way.
            Result<std::optional<JobRow>> waiting = std::optional<JobRow>();
            if (outlook == RestoreOutcome::Waiting) waiting = site_.store.waitingJob(*id);
            if (!waiting) return failed(res, waiting.error(), &owner);
            // Points into `waiting`, or is null when there is no such job, so it must not be used
            // after `waiting` is gone.
            const JobRow* w = *waiting ? &**waiting : nullptr;
            return pcPage(req, res, owner, Refused{"UNDO", undoRefusalText(outlook, w), &req});
        }
        send(res, view);
    }

    void cancel(const Request& req, Response& res, const Owner& owner) {
        // No card is named, so the address gets the "done" word without a fragment.
        onPc(req, res, owner, "CANCEL",
             [&](std::int64_t id) { return cancelWaitingJob(site_.store, id, formValue(req, "job")); },
             doneAt(kDoneCancel, ""));
    }

    void unlink(const Request& req, Response& res, const Owner& owner) {
        auto id = pcIdOf(req);
        if (!id) return notFound(res, owner);
        auto done = site_.store.unlinkPc(*id);
        if (!done) return failed(res, done.error(), &owner);
        // No PC was unlinked, for one because a second post came after the first: answered like an
        // unknown address.
        if (!*done) return notFound(res, owner);
        // Goes to the home page, because the PC's own page answers 404 once it is unlinked.
        redirect(res, "/");
    }

    // A problem report of a linked PC, from its page.
    void dismissPcReport(const Request& req, Response& res, const Owner& owner) {
        auto id = pcIdOf(req);
        if (!id) return notFound(res, owner);
        // The PC is checked first, so a wrong PC gets the message about PCs and not the one about
        // reports.
        if (auto pc = linkedPc(site_.store, *id); !pc) return notLinked(res, owner, pc.error());
        dismiss(req, res, owner, *id, "/pc/" + std::to_string(*id));
    }

    // One report of a PC that was not linked, from the home page.
    void dismissStray(const Request& req, Response& res, const Owner& owner) {
        dismiss(req, res, owner, std::nullopt, "/");
    }

    // Every report of PCs not linked, up to the newest that the page showed.
    void dismissStrays(const Request& req, Response& res, const Owner& owner) {
        // The bound comes from the page the owner saw: with "upto" at 40, report 41, which arrived
        // meanwhile, stays to be read.
        auto newest = idIn(formValue(req, "upto"));
        if (!newest) return sendMessage(res, 400, "Form refused", kBadForm, &owner);
        if (auto done = site_.store.removeUnlinkedReports(*newest); !done) return failed(res, done.error(), &owner);
        redirect(res, "/");
    }

    void rules(const Request& req, Response& res, const Owner& owner) {
        auto text = currentRuleSet(site_.store);
        if (!text) return failed(res, text.error(), &owner);
        // The mere presence of "saved" brings the confirmation, its value is not read.
        rulesPage(res, owner, 200, *text, req.has_param("saved"), "");
    }

    void saveRules(const Request& req, Response& res, const Owner& owner) {
        const std::string text = formValue(req, "rules");
        // Checked before it is saved, so a faulty text never replaces the rules in use. The page
        // gets back the text as posted, not the saved one, so no edit is lost.
        if (auto e = checkRuleSet(text)) return rulesPage(res, owner, 400, text, false, e->text());
        if (auto e = site_.store.setRules(text)) return failed(res, *e, &owner);
        // A redirect after the save, so that reloading the page does not post the rules again.
        redirect(res, "/rules?saved=1");
    }

    void resetRules(const Request&, Response& res, const Owner& owner) {
        // The default text is written into the store like an edited one, not marked as "use the
        // default".
        if (auto e = site_.store.setRules(std::string(defaultRuleSet()))) return failed(res, *e, &owner);
        redirect(res, "/rules?saved=1");
    }

    void release(const Request&, Response& res, const Owner& owner) {
        View view("release", "Release");
        view.signedIn(owner, "RELEASE");
        showRelease(view, site_.release);
        send(res, view);
    }

private:
    // A new session's cookie, and on to "My PC".
    void signedIn(Response& res, std::int64_t now) {
        auto cookie = startSession(site_.store, now, site_.https);
        // No owner is passed, since the session that would make one was not started.
        if (!cookie) return failed(res, cookie.error(), nullptr);
        res.set_header("Set-Cookie", *cookie);
        redirect(res, "/");
    }

    // Signed in, and from now on a known device: its own tries are all
    // that hold it back.
    void signedInHere(Response& res, std::int64_t now, const std::string& device) {
        signedIn(res, now);
        // signedIn returns nothing, so the redirect's status is the sign that it worked: any other
        // means that an error page is already in `res`. This has to change along with the status
        // that redirect sets. A device known already keeps its cookie.
        if (!device.empty() || res.status != 303) return;
        // After the session's cookie, which stands without it: should the
        // store fail here, the browser is only held back like any other.
        if (auto cookie = newDevice(site_.store, now, site_.https)) res.headers.emplace("Set-Cookie", *cookie);
    }

    // Serves the plain form and its refusals alike: 200 to begin with, 401 for a wrong password,
    // 409 when none is set and 429 when locked.
    void signinPage(Response& res, int status, std::string_view error, bool lockedOut = false) {
        View view("signin", "Sign in");
        auto hash = site_.store.passwordHash();
        // If the hash cannot be read, the form is shown, as "no password yet" would be a false
        // claim.
        if (hash && hash->empty()) view.page().ShowSection("NO_PASSWORD");
        else view.page().ShowSection("FORM");
        if (!error.empty()) view.formError("SIGNIN", error);
        if (lockedOut) view.page().ShowSection("LOCKED");
        send(res, view, status);
    }

    // Both ways in: when the lock ends, and the console's link at once.
    void locked(const Request& req, Response& res, const std::string& device, SignInLimits::Refusal refusal,
                std::int64_t now) {
        // The refusal is passed on so that the time belongs to the limit that turned this try
        // away, not to another one.
        auto until = tries_.freeAt(req.remote_addr, device, refusal, now);
        if (!until) return failed(res, until.error(), nullptr);
        const auto text = refusal == SignInLimits::Refusal::Account ? kTooManyForAccount : kTooManyTries;
        // The text is picked while running, which fmt takes only when marked as runtime. With 61
        // seconds left it says "in 2 minutes".
        signinPage(res, 429, fmt::format(fmt::runtime(text), inMinutes(*until - now)), true);
    }

    void linkInvalid(Response& res, LinkOutcome outcome) {
        View view("signin", "Sign-in link not valid");
        const std::string_view why = linkRefusal(outcome);
        // A string_view need not end in a zero byte, so the length is passed along with the
        // pointer.
        view.page().SetValueAndShowSection("WHY", ctemplate::TemplateString(why.data(), why.size()), "LINK_INVALID");
        send(res, view, 403);
    }

    void setupPage(Response& res, int status, const std::string& key, std::string_view error) {
        View view("setup", "Set the password");
        // The key goes into the form again, so that the next post still carries it after a
        // refusal.
        view.page().SetValueAndShowSection("KEY", key, "VALID");
        // The same constant that the password check uses, so the page names the limit that
        // applies.
        view.page().SetIntValue("MIN_LENGTH", static_cast<long>(kMinPasswordLength));
        if (!error.empty()) view.formError("SETUP", error);
        send(res, view, status);
    }

    // One answer for a key that is wrong, used or replaced: the check before it tells just yes or
    // no.
    void setupInvalid(Response& res) {
        View view("setup", "Set-up link not valid");
        view.page().ShowSection("INVALID");
        send(res, view, 403);
    }

    void homePage(Response& res, const Owner& owner, int status, const std::string& code, const HomeQuery& query = {}) {
        View view("home", "My PC");
        view.signedIn(owner, "HOME");
        // The view is filled completely before anything is sent, so a store failure midway gives
        // an error page and not half a home page.
        if (auto e = showHome(view, site_.store, unixNow(), code, query)) return failed(res, *e, &owner);
        send(res, view, status);
    }

    // Shows one PC, either plainly or after a refused action. An empty `refused` means that
    // nothing was refused, and its slot also decides the status at the end.
    void pcPage(const Request& req, Response& res, const Owner& owner, const Refused& refused,
                std::string_view done = {}) {
        auto id = pcIdOf(req);
        if (!id) return notFound(res, owner);
        auto pc = site_.store.pc(*id);
        if (!pc) return failed(res, pc.error(), &owner);
        // A PC that was unlinked still has its row, but is answered as if it had none.
        if (!*pc || (*pc)->unlinked) return notFound(res, owner);
        View view("pc", shownName(**pc));
        view.signedIn(owner, "HOME");
        if (auto e = showPc(view, site_.store, **pc, unixNow(), refused, done)) return failed(res, *e, &owner);
        send(res, view, refused.slot.empty() ? 200 : 400);
    }

    // An action on one PC: back to its page when done, or the page again
    // with why beside the form.
    template <class Act>
    void onPc(const Request& req, Response& res, const Owner& owner, std::string slot, Act act,
              const std::string& after = "") {
        // The checks run from the address to the PC to the action, so `act` gets just the id of a
        // PC that was linked a moment ago. It returns no error when the action went through.
        auto id = pcIdOf(req);
        if (!id) return notFound(res, owner);
        if (auto pc = linkedPc(site_.store, *id); !pc) return notLinked(res, owner, pc.error());
        if (auto e = act(*id)) {
            // A failure of the site must not appear as a refusal beside the form, so it is sorted
            // out first.
            if (e->isNetErr()) return failed(res, *e, &owner);
            return pcPage(req, res, owner, Refused{std::move(slot), e->text(), &req});
        }
        // The address is built from the number and not from the path's text: a post to
        // "/pc/007/plan" goes back to "/pc/7".
        redirect(res, "/pc/" + std::to_string(*id) + after);
    }

    // The report of the path's last id, of the PC `pcId` (none: of PCs not
    // linked), and back to `back`.
    void dismiss(const Request& req, Response& res, const Owner& owner, std::optional<std::int64_t> pcId,
                 const std::string& back) {
        // The report's id is the last group in both patterns: "/reports/5/dismiss" has 2 matches,
        // so group 1, and "/pc/3/reports/5/dismiss" has 3, so group 2.
        auto report = idOf(req, req.matches.size() - 1);
        if (!report) return sendMessage(res, 404, "Not found", kNoSuchReport, &owner);
        // The PC's id goes along with the report's, so the address has to name the right pair.
        auto done = site_.store.removeReport(pcId, *report);
        if (!done) return failed(res, done.error(), &owner);
        // Also the answer to a second click on the same report, as the first one removed it.
        if (!*done) return sendMessage(res, 404, "Not found", kNoSuchReport, &owner);
        redirect(res, back);
    }

    void rulesPage(Response& res, const Owner& owner, int status, const std::string& text, bool saved,
                   std::string_view error) {
        View view("rules", "Rules");
        view.signedIn(owner, "RULES");
        // Takes the text from the caller, which is the saved rules or a refused edit, and does not
        // read the store itself.
        showRules(view, text, saved);
        if (!error.empty()) view.formError("RULES", error);
        send(res, view, status);
    }

    void notFound(Response& res, const Owner& owner) { sendMessage(res, 404, "Not found", kNoSuchPc, &owner); }

    // linkedPc's error: no such PC, or the database failed to tell.
    void notLinked(Response& res, const Owner& owner, const Error& e) {
        if (e.isNetErr()) return failed(res, e, &owner);
        notFound(res, owner);
    }

    // The site's own failure: the details to the log, never to the page.
    void failed(Response& res, const Error& e, const Owner* owner) {
        // Handlers return right after this call, as it writes the whole answer. `owner` is null
        // where nobody is signed in.
        logFailure(e);
        sendMessage(res, failureStatus(e), "Something went wrong", failureText(e), owner);
    }

    // A reference, so the site has to outlive the routes. It stands before `tries_`, which is
    // built from its store: members are set up in the order they are declared.
    Site& site_;
    // One for all requests, so that tries made over different connections count together.
    SignInLimits tries_{site_.store};
};

}  // namespace

void mountPages(http::Routes& server, Site& site) {
    // Comes before the first route, so that no request can ask for a page whose template is not
    // loaded.
    loadTemplates();
    // Lives as long as the routes that hold it.
    auto pages = std::make_shared<Pages>(site);
    // Each handler copies the shared pointer, which keeps the object alive after this function has
    // returned.
    auto open = [pages](Pages::Open h) { return [pages, h](const Request& q, Response& s) { (*pages.*h)(q, s); }; };
    // The one way to mount a Signed handler: its route cannot skip the session and token checks.
    auto owner = [pages](Pages::Signed h) {
        return [pages, h](const Request& q, Response& s) { pages->asOwner(q, s, h); };
    };
    // The views are kept in the handler for as long as the route, so pass literals, not strings
    // made on the spot.
    auto file = [](std::string_view name, std::string_view type) {
        return [name, type](const Request&, Response& s) { sendStatic(s, name, type); };
    };

    server.Get("/static/site.css", file("site.css", "text/css; charset=utf-8"));
    server.Get("/static/site.js", file("site.js", "text/javascript; charset=utf-8"));
    server.Get("/signin", open(&Pages::signinForm));
    // The two posts that may hash a password, this one and "/setup", go to the Hashing lane. The
    // post of a sign-in link digests a key and stays out of it.
    server.Post("/signin", open(&Pages::signin), http::Lane::Hashing);
    server.Get("/signin/link", open(&Pages::linkForm));
    server.Post("/signin/link", open(&Pages::linkSignin));
    server.Get("/setup", open(&Pages::setupForm));
    server.Post("/setup", open(&Pages::setup), http::Lane::Hashing);
    server.Post("/signout", owner(&Pages::signout));
    server.Get("/", owner(&Pages::home));
    server.Post("/code", owner(&Pages::code));
    // The group takes any text without a slash, even none, so that a malformed id reaches idOf and
    // gets the site's own "Not found" page.
    server.Get(R"(/pc/([^/]*))", owner(&Pages::pc));
    server.Post(R"(/pc/([^/]*)/clean)", owner(&Pages::clean));
    server.Post(R"(/pc/([^/]*)/backup)", owner(&Pages::backup));
    server.Post(R"(/pc/([^/]*)/plan)", owner(&Pages::plan));
    server.Post(R"(/pc/([^/]*)/undo)", owner(&Pages::undo));
    server.Post(R"(/pc/([^/]*)/cancel)", owner(&Pages::cancel));
    server.Post(R"(/pc/([^/]*)/unlink)", owner(&Pages::unlink));
    server.Post(R"(/pc/([^/]*)/reports/([^/]*)/dismiss)", owner(&Pages::dismissPcReport));
    // Does not clash with the pattern below, which needs one more slash: "/reports//dismiss" would
    // match that one, with an empty id.
    server.Post("/reports/dismiss", owner(&Pages::dismissStrays));
    server.Post(R"(/reports/([^/]*)/dismiss)", owner(&Pages::dismissStray));
    server.Get("/rules", owner(&Pages::rules));
    // The one route here with a body limit of its own, since a rule set can be far longer than the
    // other forms' fields.
    server.Post("/rules", owner(&Pages::saveRules), http::Lane::Writes, kMaxRulesFormBytes);
    server.Post("/rules/reset", owner(&Pages::resetRules));
    server.Get("/release", owner(&Pages::release));
}

}  // namespace sorvel::site
