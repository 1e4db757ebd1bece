#include "site/api/agent_api.h"


#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json_record.h"
#include "core/patterns.h"
#include "server/endpoints.h"
#include "server/report.h"
#include "site/actions.h"
#include "site/api/auth.h"
#include "site/api/bodies.h"
#include "site/api/pairing.h"
#include "site/http/routes.h"
#include "site/rule_set.h"
#include "site/site.h"

namespace sorvel::site {
namespace {

using http::Request;
using http::Response;

constexpr const char* kJson = "application/json";

constexpr const char* kUnknownJob = "That job is not known.";
constexpr const char* kJobDone = "That job has a result already.";
constexpr const char* kNoRelease = "No release is published on this site.";
constexpr const char* kTooManyReports =
    "Too many problem reports from this address. Link the PC, or wait a minute and try again.";

template <class T>
void answer(Response& res, const T& record, int status = 200) {
    res.status = status;
    res.set_content(json::encode(record), kJson);
}

void refuse(Response& res, int status, std::string text) { answer(res, ErrorAnswer{std::move(text)}, status); }

// A failure of the site itself, not of the request: the agent tries again.
void failed(Response& res, const Error& err) {
    logFailure(err);
    refuse(res, failureStatus(err), std::string(failureText(err)));
}

// Strict: one value of the wrong type refuses the whole body.
template <class T>
bool decodeBody(const Request& req, Response& res, T& out) {
    if (auto err = json::decode(req.body, out)) {
        refuse(res, 400, err->text());
        return false;
    }
    return true;
}

// A path constant as a pattern that matches only itself.
std::string exact(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

bool figureInRange(std::int64_t n) { return n >= 0 && n <= kMaxFigure; }
// As the refusals say it.
const std::string kFigureRange = fmt::format("0 to {}", kMaxFigure);

MaybeError checkScan(const ScanBody& body) {
    if (body.label.size() > kMaxNameBytes)
        return Error::plain(fmt::format("\"label\" is longer than {} bytes.", kMaxNameBytes));
    if (body.items.size() > kMaxItems)
        return Error::plain(fmt::format("A check holds at most {} categories, not {}.", kMaxItems, body.items.size()));
    for (std::size_t i = 0; i < body.items.size(); ++i) {
        const Item& item = body.items[i];
        if (item.id.empty()) return Error::plain(fmt::format("Category {} has no \"id\".", i + 1));
        if (!figureInRange(item.bytes) || !figureInRange(item.count))
            return Error::plain(fmt::format("Category {} (\"{}\") has a size or file count outside {}.", i + 1, item.id,
                                            kFigureRange));
    }
    return {};
}

MaybeError checkReport(const ClientLogBody& body) {
    if (body.trigger.empty()) return Error::plain("A report needs a \"trigger\".");
    for (const std::string* text : {&body.trigger, &body.version, &body.os})
        if (text->size() > kMaxShortTextBytes)
            return Error::plain(
                fmt::format("\"trigger\", \"version\" and \"os\" hold at most {} bytes each.", kMaxShortTextBytes));
    if (body.lines.size() > kReportLines)
        return Error::plain(fmt::format("A report holds at most {} lines, not {}.", kReportLines, body.lines.size()));
    for (std::size_t i = 0; i < body.lines.size(); ++i)
        if (body.lines[i].size() > kMaxReportLineBytes)
            return Error::plain(fmt::format("Line {} of the report is longer than {} bytes.", i + 1, kMaxReportLineBytes));
    return {};
}

// The rule set as each system gets it, made again only when the set has
// changed: every check asks for it, and making it (a parse and a dump) was
// the largest part of a check's cost.
class RulesBySystem {
public:
    std::shared_ptr<const std::string> get(const std::string& text, const std::string& system) {
        std::lock_guard lock(mutex_);
        if (text != text_) {
            text_ = text;
            made_.clear();
        }
        auto& slot = made_[system];
        if (!slot) slot = std::make_shared<const std::string>(ruleSetFor(text, system));
        return slot;
    }

private:
    std::mutex mutex_;
    std::string text_;
    std::map<std::string, std::shared_ptr<const std::string>> made_;  // "windows", "linux" and "" only
};

// The handlers: decode, check, call the store, answer.
class AgentApi {
public:
    explicit AgentApi(Site& site) : site_(site) {}

    void pair(const Request& req, Response& res) {
        PairBody body;
        if (!decodeBody(req, res, body)) return;
        PairOutcome out;
        {
            // One pairing at a time, so a right code is given back to its
            // address before the next try is counted: an office linking its
            // PCs at once is not taken for a guesser. Each is one short
            // transaction, and a PC pairs once in its life.
            std::lock_guard lock(pairing_);
            out = pairPc(site_.store, wrongCodes_, body, req.remote_addr, unixNow());
        }
        if (out.status != 200) return refuse(res, out.status, out.error);
        answer(res, PairReply{out.token});
    }

    void rules(const Request& req, Response& res, const PcRow&) {
        auto text = currentRuleSet(site_.store);
        if (!text) return failed(res, text.error());
        // Checked against the record when it was saved; sent as written,
        // less what the agent's system has no use for.
        std::string system = agentSystem(req.get_header_value("User-Agent"));
        if (!knownSystem(system)) system.clear();  // served as written
        res.set_shared_content(rulesBySystem_.get(*text, system), kJson);
    }

    void readPlan(const Request&, Response& res, const PcRow& pc) {
        answer(res, Plan{pc.planMode, pc.planDays, pc.lastCheck, pc.backupDir});
    }

    void writePlan(const Request& req, Response& res, const PcRow& pc) {
        PlanBody body;
        if (!decodeBody(req, res, body)) return;
        if (auto e = checkPlan(body.mode, body.days)) return refuse(res, 400, e->text());
        if (auto e = setPlanOf(site_.store, pc.id, body.mode, body.days)) return failed(res, *e);
        answer(res, DoneAnswer{});
    }

    void scan(const Request& req, Response& res, const PcRow& pc) {
        ScanBody body;
        if (!decodeBody(req, res, body)) return;
        if (auto e = checkScan(body)) return refuse(res, 400, e->text());
        std::int64_t found = 0;
        for (const auto& item : body.items) found = addBytes(found, item.bytes);
        // Stored as decoded, so only the record's own keys are kept.
        if (auto e = site_.store.addTotals(pc.id, {unixNow(), body.label, json::encode(body.items), found}))
            return failed(res, *e);
        answer(res, DoneAnswer{});
    }

    void job(const Request&, Response& res, const PcRow& pc) {
        auto waiting = site_.store.waitingJob(pc.id);
        if (!waiting) return failed(res, waiting.error());
        JobReply reply;
        if (*waiting) {
            const JobRow& w = **waiting;
            // Noted before it first leaves, so the owner can no longer cancel
            // what the PC has; once noted, no cancel can take it.
            Result<bool> still = true;
            if (w.fetchedAt == 0) still = site_.store.fetchJob(pc.id, w.id, unixNow(), pc.backupDir);
            if (!still) return failed(res, still.error());
            if (*still) reply.job = Job{w.id, w.itemIds, w.restores.empty() ? std::nullopt : std::optional(w.restores)};
        }
        reply.policy.backupDir = pc.backupDir;
        answer(res, reply);
    }

    void jobResult(const Request& req, Response& res, const PcRow& pc) {
        ResultBody body;
        if (!decodeBody(req, res, body)) return;
        if (!figureInRange(body.freedBytes))
            return refuse(res, 400, fmt::format("\"freedBytes\" must be {}.", kFigureRange));
        auto done = site_.store.finishJob(pc.id, req.matches[1].str(), unixNow(), body.ok, body.freedBytes, body.detail,
                                          body.undoable);
        if (!done) return failed(res, done.error());
        switch (*done) {
        case JobOutcome::Done: return answer(res, DoneAnswer{});
        case JobOutcome::NotFound: return refuse(res, 404, kUnknownJob);
        case JobOutcome::AlreadyDone: return refuse(res, 409, kJobDone);
        }
    }

    // Undos made on the PC itself. Ids that name none of its clean-ups are
    // taken as well: the PC has nothing better to do with them than forget.
    void undone(const Request& req, Response& res, const PcRow& pc) {
        UndoneNews body;
        if (!decodeBody(req, res, body)) return;
        if (body.jobs.size() > kMaxUndoneJobs)
            return refuse(res, 400,
                          fmt::format("A post names at most {} clean-ups, not {}.", kMaxUndoneJobs, body.jobs.size()));
        if (auto e = site_.store.markUndone(pc.id, body.jobs, unixNow())) return failed(res, *e);
        answer(res, DoneAnswer{});
    }

    void clientInfo(const Request&, Response& res) {
        const Release& r = site_.release;
        answer(res, ClientInfo{r.published(), r.version, r.sha256, r.size});
    }

    void download(const Request&, Response& res) {
        const Release& r = site_.release;
        if (!r.published() || !r.bytes) return refuse(res, 404, kNoRelease);
        // Served from the bytes read at start, without a copy per request.
        res.set_shared_content(r.bytes, "application/octet-stream");
    }

    // The token is optional here: a PC that failed to pair reports too.
    void clientLog(const Request& req, Response& res) {
        auto caller = callerOf(site_.store, req);
        if (!caller) return failed(res, caller.error());
        if (caller->tokenGiven && !caller->pc) return refuse(res, 401, std::string(kNotLinkedText));
        if (!caller->pc && req.body.size() > kMaxAnonymousReportBytes)
            return refuse(res, 413,
                          fmt::format("A report from a PC that is not linked holds at most {} KiB.",
                                      kMaxAnonymousReportBytes / 1024));
        ClientLogBody body;
        if (!decodeBody(req, res, body)) return;
        if (auto e = checkReport(body)) return refuse(res, 400, e->text());
        // Counted once it is known to be a report, so a malformed one costs no slot.
        if (!caller->pc) {
            auto taken = anonymousReports_.take(clientKey(req.remote_addr), unixNow());
            if (!taken) return failed(res, taken.error());
            if (!*taken) return refuse(res, 429, kTooManyReports);
        }
        ReportRow row;
        if (caller->pc) row.pcId = caller->pc->id;
        row.at = unixNow();
        row.trigger = body.trigger;
        row.version = body.version;
        row.os = body.os;
        row.admin = body.admin;
        // The agent masks its tokens; one that slipped through stops here.
        for (const auto& line : body.lines) row.lines.push_back(patterns::maskTokens(line));
        if (auto e = site_.store.addReport(row)) return failed(res, *e);
        answer(res, DoneAnswer{});
    }

    // The linked PC of the request's token, or the 401 answered.
    std::optional<PcRow> linkedCaller(const Request& req, Response& res) {
        auto caller = callerOf(site_.store, req);
        if (!caller) {
            failed(res, caller.error());
            return std::nullopt;
        }
        if (!caller->pc) refuse(res, 401, std::string(kNotLinkedText));
        else noteSystem(req, *caller->pc);
        return caller->pc;
    }

private:
    // The PC's system as its agent tells it, written only when it changes;
    // a failure to write it does not fail the request.
    void noteSystem(const Request& req, PcRow& pc) {
        const std::string system = agentSystem(req.get_header_value("User-Agent"));
        if (!knownSystem(system) || system == pc.system) return;
        if (auto e = site_.store.setSystem(pc.id, system)) return logFailure(*e);
        pc.system = system;
    }

    Site& site_;
    std::mutex pairing_;
    TryLimit wrongCodes_{site_.store, "pairing code"};
    RulesBySystem rulesBySystem_;
    TryLimit anonymousReports_{site_.store, "anonymous report", kAnonymousReportsPerMinute, 60};
};

using OpenHandler = void (AgentApi::*)(const Request&, Response&);
using LinkedHandler = void (AgentApi::*)(const Request&, Response&, const PcRow&);

http::Handler anyone(std::shared_ptr<AgentApi> api, OpenHandler h) {
    return [api, h](const Request& req, Response& res) { ((*api).*h)(req, res); };
}

// The token guard, wrapped once around each handler that needs it.
http::Handler linkedOnly(std::shared_ptr<AgentApi> api, LinkedHandler h) {
    return [api, h](const Request& req, Response& res) {
        if (auto pc = api->linkedCaller(req, res)) ((*api).*h)(req, res, *pc);
    };
}

}  // namespace

void mountAgentApi(http::Routes& server, Site& site) {
    auto api = std::make_shared<AgentApi>(site);
    const std::string jobResult = exact(kJobResultPrefix) + "([^/]*)" + exact(kJobResultSuffix);

    server.Post(exact(kPairPath), anyone(api, &AgentApi::pair));
    server.Get(exact(kRulesPath), linkedOnly(api, &AgentApi::rules));
    server.Get(exact(kPlanPath), linkedOnly(api, &AgentApi::readPlan));
    server.Post(exact(kScanPath), linkedOnly(api, &AgentApi::scan));
    server.Get(exact(kJobPath), linkedOnly(api, &AgentApi::job));
    server.Post(jobResult, linkedOnly(api, &AgentApi::jobResult));
    server.Post(exact(kUndonePath), linkedOnly(api, &AgentApi::undone));
    server.Post(exact(kPlanPath), linkedOnly(api, &AgentApi::writePlan));
    server.Get(exact(kClientInfoPath), anyone(api, &AgentApi::clientInfo));
    server.Get(exact(kDownloadPath), anyone(api, &AgentApi::download));
    server.Post(exact(kClientLogPath), anyone(api, &AgentApi::clientLog));
}

}  // namespace sorvel::site
