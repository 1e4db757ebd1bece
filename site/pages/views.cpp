#include "site/pages/views.h"


#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "cleanup/methods.h"
#include "cleanup/records.h"
#include "core/fmt_bytes.h"
#include "core/json_record.h"
#include "server/endpoints.h"
#include "site/api/bodies.h"
#include "site/actions.h"
#include "site/http/message.h"
#include "site/pages/chart.h"
#include "site/pages/form_limits.h"
#include "site/pages/session.h"
#include "site/pages/undo.h"
#include "site/secrets.h"

namespace sorvel::site {
namespace {

using Dict = ctemplate::TemplateDictionary;

// A page with thousands of PCs or jobs would help nobody.
constexpr int kPcsShown = 50;
// Every kept job: an undo is judged on them all.
constexpr int kJobsShown = kJobsKept;
constexpr int kReportsShown = 20;

// What the agent does with a category that a job names, beside it.
constexpr std::string_view kMarkAdmin = "needs administrator";
constexpr std::string_view kMarkNeedsBackup = "needs a backup folder";
constexpr std::string_view kNotInRules = "not in the rule set any more";

// As the agent joins the items of a job's detail.
constexpr std::string_view kDetailSeparator = "; ";
constexpr std::string_view kSystemNames[][2] = {{kSystemLinux, "Linux"}, {kSystemWindows, "Windows"}};

void set(Dict& d, const char* key, std::string_view value) {
    d.SetValue(key, ctemplate::TemplateString(value.data(), value.size()));
}
void set(Dict& d, const char* key, std::int64_t value) { set(d, key, std::to_string(value)); }

void setTime(Dict& d, const char* key, std::int64_t at) {
    set(d, key, timeText(at));
    set(d, (std::string(key) + "_ISO").c_str(), isoTime(at));
}

struct Totals {
    std::vector<Item> items;
    std::int64_t safe = 0, all = 0;
};

// The items of a PC's latest check as the agent sent them; fields of a
// wrong type stay empty rather than hide the rest.
Result<Totals> latest(Store& store, std::int64_t pcId) {
    auto row = store.latestTotals(pcId);
    if (!row) return row.error();
    Totals t;
    if (!*row) return t;
    json::decodeLenient((*row)->itemsJson, t.items);
    for (const auto& item : t.items) {
        t.all = addBytes(t.all, item.bytes);
        if (item.tier == kTierSafe) t.safe = addBytes(t.safe, item.bytes);
    }
    return t;
}

// `dismissFrom` is the path that a report's id and "/dismiss" follow.
void showReports(View& view, Dict& into, const std::vector<ReportRow>& reports, const std::string& dismissFrom) {
    Dict& list = view.include(into, "REPORTS", "reports");
    for (const auto& r : reports) {
        Dict* d = list.AddSectionDictionary("REPORT");
        set(*d, "DISMISS", fmt::format("{}/{}/dismiss", dismissFrom, r.id));
        set(*d, "TRIGGER", r.trigger);
        setTime(*d, "TIME", r.at);
        set(*d, "VERSION", r.version);
        set(*d, "OS", r.os);
        set(*d, "ADMIN", r.admin ? "yes" : "no");
        std::string lines;
        for (const auto& line : r.lines) lines += line + "\n";
        set(*d, "LINES", lines);
        set(*d, "LINE_COUNT", fmt::format("{} line{}", r.lines.size(), r.lines.size() == 1 ? "" : "s"));
    }
}

std::string joinNames(const std::vector<std::string>& ids, const std::map<std::string, std::string>& names) {
    std::string out;
    for (const auto& id : ids) {
        auto it = names.find(id);
        if (!out.empty()) out += ", ";
        out += it != names.end() && !it->second.empty() ? it->second : id;
    }
    return out;
}

// The tier as a class of the style sheet: one of three, whatever the agent
// sent, as the agent treats every other tier like a backup one.
std::string_view tierClass(std::string_view tier) {
    if (tier == kTierSafe || tier == kTierAdvanced) return tier;
    return "backup";
}

// Largest first, and those with nothing to clean folded away apart; a
// category that no job cleans has no box to tick, and says why.
void showItems(View& view, const PcRow& pc, const Totals& totals, const Rules& rules,
               const std::set<std::string>& ticked) {
    Dict& page = view.page();
    std::map<std::string, const Rule*> byId;
    for (const auto& r : rules.system) byId[r.id] = &r;
    std::vector<const Item*> order;
    for (const auto& item : totals.items) order.push_back(&item);
    std::stable_sort(order.begin(), order.end(), [](const Item* a, const Item* b) { return a->bytes > b->bytes; });
    Dict* empty = nullptr;
    int emptyCount = 0;
    for (const Item* item : order) {
        const bool none = item->bytes <= 0;
        if (none && !empty) empty = page.AddSectionDictionary("EMPTY");
        Dict& d = view.include(*(none ? empty : &page)->AddSectionDictionary(none ? "EMPTY_ITEM" : "ITEM"), "ROW", "item");
        emptyCount += none;
        auto rule = byId.find(item->id);
        const std::string_view never = rule == byId.end() ? kNotInRules : neverCleanedWhy(*rule->second);
        set(d, "ITEM_ID", item->id);
        set(d, "ITEM_NAME", item->name.empty() ? item->id : item->name);
        set(d, "TIER", item->tier);
        set(d, "TIER_CLASS", tierClass(item->tier));
        set(d, "SIZE", fmtBytes(std::max<std::int64_t>(item->bytes, 0)));
        set(d, "BYTES", std::max<std::int64_t>(item->bytes, 0));
        set(d, "COUNT", item->count);
        set(d, "WHY", item->why);
        if (never.empty()) {
            Dict* box = d.AddSectionDictionary("TICKABLE");
            if (ticked.count(item->id)) {
                box->ShowSection("TICKED");
                if (none) empty->ShowSection("EMPTY_OPEN");
            }
        } else {
            set(*d.AddSectionDictionary("NEVER"), "NEVER_WHY", never);
        }
        auto mark = [&](std::string_view text) { set(*d.AddSectionDictionary("MARK"), "MARK_TEXT", text); };
        if (item->admin) mark(kMarkAdmin);
        if (never.empty() && item->tier != kTierSafe && pc.backupDir.empty()) mark(kMarkNeedsBackup);
    }
    if (empty)
        set(*empty, "EMPTY_TEXT",
            fmt::format("{} categor{} with nothing to clean", emptyCount, emptyCount == 1 ? "y" : "ies"));
}

// What a job does, as the list and the chart name it: its categories, or
// for a restore the clean-up it puts back.
std::string jobText(const JobRow& job, const std::vector<JobRow>& jobs,
                    const std::map<std::string, std::string>& names) {
    if (job.restores.empty()) return joinNames(job.itemIds, names);
    auto undone = std::find_if(jobs.begin(), jobs.end(), [&](const JobRow& j) { return j.id == job.restores; });
    if (undone == jobs.end()) return "Undo of an earlier clean-up";
    return fmt::format("Undo of the clean-up of {} ({})", timeText(undone->doneAt), joinNames(undone->itemIds, names));
}

// One item of a job's detail as the agent wrote it: "ID what happened".
struct DetailLine {
    std::string category;  // the category's name; empty when no id of the job starts it
    std::string text;
    bool removed = false;
};

// The digits at the front of `text`, taken off it; empty when none.
std::string_view digitsOff(std::string_view& text) {
    std::size_t n = 0;
    while (n < text.size() && n < 19 && text[n] >= '0' && text[n] <= '9') ++n;
    const std::string_view digits = text.substr(0, n);
    text.remove_prefix(n);
    return digits;
}

// "removed X of Y" and what follows, as the agent words a category it
// cleaned: "X of Y files removed" and the rest. Read by hand, as a regular
// expression's matcher would recurse through a long text from an agent.
std::optional<std::string> removedText(std::string_view text, bool& any) {
    constexpr std::string_view kRemoved = "removed ", kOf = " of ";
    if (!text.starts_with(kRemoved)) return std::nullopt;
    text.remove_prefix(kRemoved.size());
    const std::string_view done = digitsOff(text);
    if (done.empty() || !text.starts_with(kOf)) return std::nullopt;
    text.remove_prefix(kOf.size());
    const std::string_view all = digitsOff(text);
    if (all.empty()) return std::nullopt;
    any = done.find_first_not_of('0') != std::string_view::npos;
    return fmt::format("{} of {} files removed{}", done, all, text);
}

// The agent's detail read only as far as it is sure to hold: "; "-joined
// items, each starting with one of the job's category ids. Anything else
// stays a line as written, and the raw text is always shown beside it.
std::vector<DetailLine> detailLines(const JobRow& job, const std::map<std::string, std::string>& names) {
    std::vector<DetailLine> out;
    std::string_view rest = job.detail;
    while (!rest.empty()) {
        const std::size_t cut = rest.find(kDetailSeparator);
        const std::string part(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + kDetailSeparator.size());
        if (part.empty()) continue;
        DetailLine line{"", part};
        std::size_t longest = 0;
        for (const auto& id : job.itemIds)
            if (id.size() > longest && part.size() > id.size() + 1 && part.starts_with(id) && part[id.size()] == ' ')
                longest = id.size();
        if (longest > 0) {
            const std::string id = part.substr(0, longest);
            line.category = joinNames({id}, names);
            line.text = part.substr(longest + 1);
        }
        if (!line.category.empty()) {
            auto removed = removedText(line.text, line.removed);
            line.text = removed ? *removed : "kept: " + line.text;
        }
        out.push_back(std::move(line));
    }
    return out;
}

void showJobs(Dict& page, const std::vector<JobRow>& jobs, const std::map<std::string, std::string>& names) {
    for (const auto& job : jobs) {
        const bool waiting = job.state == JobState::Waiting;
        Dict* d = page.AddSectionDictionary(waiting ? "WAITING_JOB" : "DONE_JOB");
        setTime(*d, "CREATED", job.createdAt);
        set(*d, "JOB_ID", job.id);
        set(*d, "JOB_ITEMS", jobText(job, jobs, names));
        set(*d, "JOB_WHAT", job.restores.empty() ? "A clean-up of " + joinNames(job.itemIds, names)
                                                 : "The undo of a clean-up");
        if (waiting) {
            if (job.fetchedAt == 0) d->ShowSection("CAN_CANCEL");
            else setTime(*d->AddSectionDictionary("FETCHED"), "FETCHED", job.fetchedAt);
            continue;
        }
        setTime(*d, "DONE", job.doneAt);
        d->ShowSection(job.ok ? "JOB_OK" : "JOB_FAILED");
        set(*d, "DETAIL", job.detail);
        if (!job.restores.empty()) {
            d->ShowSection("RESTORE_DETAIL");
            continue;
        }
        set(*d->AddSectionDictionary("JOB_FREED"), "FREED", fmtBytes(std::max<std::int64_t>(job.freedBytes, 0)));
        Dict* lines = nullptr;
        for (const auto& line : detailLines(job, names)) {
            if (!lines) lines = d->AddSectionDictionary("LINES");
            Dict* l = lines->AddSectionDictionary("LINE");
            set(*l, "LINE_CLASS", line.removed ? "removed" : "kept");
            if (!line.category.empty()) set(*l->AddSectionDictionary("LINE_NAME"), "NAME", line.category);
            set(*l, "LINE_TEXT", line.text);
        }
        if (!job.detail.empty()) d->ShowSection("RAW_DETAIL");
        // Jobs fetched before the site kept the folder do not tell.
        if (!job.backupDir.empty()) set(*d->AddSectionDictionary("BACKUP_TO"), "BACKUP_DIR", job.backupDir);
        else if (job.fetchedAt != 0) d->ShowSection("NO_BACKUP");
        if (undoOffered(undoOutlook(jobs, job.id))) d->ShowSection("UNDO");
        if (job.undoneAt != 0) setTime(*d->AddSectionDictionary("UNDONE"), "UNDONE", job.undoneAt);
        for (const auto& r : jobs) {
            if (r.restores != job.id) continue;
            if (r.state == JobState::Waiting) d->ShowSection("UNDO_WAITING");
            else if (r.ok) setTime(*d->AddSectionDictionary("RESTORED"), "RESTORED", r.doneAt);
        }
    }
}

void showChart(Dict& page, const PcRow& pc, const std::vector<HistoryPoint>& points, const std::vector<JobRow>& jobs,
               const std::map<std::string, std::string>& names, std::int64_t now) {
    auto named = [&](const JobRow& job) { return jobText(job, jobs, names) + ": " + job.detail; };
    const Chart chart = chartOf(points, jobs, named, now);
    if (chart.empty) return page.ShowSection("NO_HISTORY");
    Dict* c = page.AddSectionDictionary("CHART");
    set(*c, "W", kChartWidth);
    set(*c, "FH", kFoundHeight);
    set(*c, "HALF_Y", kFoundHeight / 2);
    set(*c, "BH", kFreedHeight);
    set(*c, "FOUND_TOP", fmtBytes(chart.foundTop));
    set(*c, "FOUND_HALF", fmtBytes(chart.foundTop / 2));
    if (chart.freedTop > 0) set(*c->AddSectionDictionary("FREED_SCALE"), "FREED_TOP", fmtBytes(chart.freedTop));
    else c->ShowSection("NO_FREED");
    setTime(*c, "FROM", chart.from);
    setTime(*c, "TO", chart.to);
    set(*c, "CHART_TITLE", fmt::format("What {} could clean at each check, and what its clean-ups freed, since {}",
                                       shownName(pc), timeText(chart.from)));
    set(*c, "LINE", chart.line);
    auto num = [](double v) { return fmt::format("{:.1f}", v); };
    auto mark = [&](const char* section, const ChartMark& m) {
        Dict* d = c->AddSectionDictionary(section);
        set(*d, "X", num(m.x));
        set(*d, "Y", num(m.y));
        set(*d, "MW", num(m.width));
        set(*d, "MH", num(m.height));
        set(*d, "AT_ISO", isoTime(m.at));
        set(*d, "WHAT", m.what);
        set(*d, "TEXT", markText(m));
    };
    for (const auto& bar : chart.bars) mark("BAR", bar);
    for (const auto& dot : chart.dots) mark("DOT", dot);
    for (std::int64_t day : chart.days) {
        Dict* d = c->AddSectionDictionary("DAY");
        setTime(*d, "DAY", day);
        // The day alone: the date part of the site's one time format.
        set(*d, "DAY", timeText(day).substr(0, 10));
    }
    for (const auto& row : chart.rows) {
        Dict* r = c->AddSectionDictionary("ROW");
        setTime(*r, "AT", row.at);
        set(*r, "FOUND", row.found);
        set(*r, "FREED", row.freed);
    }
}

}  // namespace

std::string shownName(const PcRow& pc) { return pc.name.empty() ? "Unnamed PC" : pc.name; }

HomeQuery homeQueryOf(const http::Request& req) {
    HomeQuery q;
    q.search = req.get_param_value("q").substr(0, kMaxSearchBytes);
    const std::string after = req.get_param_value("after");
    const std::size_t dot = after.find('.');
    PcCursor c;
    const char* end = after.data() + after.size();
    if (dot != std::string::npos) {
        auto [p1, e1] = std::from_chars(after.data(), after.data() + dot, c.lastCheck);
        auto [p2, e2] = std::from_chars(after.data() + dot + 1, end, c.id);
        if (e1 == std::errc{} && e2 == std::errc{} && p1 == after.data() + dot && p2 == end) q.after = c;
    }
    return q;
}

MaybeError showHome(View& view, Store& store, std::int64_t now, const std::string& code, const HomeQuery& query) {
    Dict& page = view.page();
    if (code.empty()) {
        page.ShowSection("NO_CODE");
    } else {
        Dict* d = page.AddSectionDictionary("CODE");
        set(*d, "CODE_TEXT", showCode(code));
        set(*d, "SECONDS", kCodeLifetimeSeconds);
        set(*d, "MINUTES", kCodeLifetimeSeconds / 60);
    }
    set(page, "SEARCH", query.search);
    set(page, "MAX_SEARCH", static_cast<std::int64_t>(kMaxSearchBytes));
    // One more than is shown tells whether there is a next page.
    auto pcs = store.pcsAfter(query.after, query.search, kPcsShown + 1);
    if (!pcs) return pcs.error();
    if (pcs->empty() && !query.after) page.ShowSection(query.search.empty() ? "NO_PCS" : "NO_MATCH");
    const std::size_t shown = std::min(pcs->size(), static_cast<std::size_t>(kPcsShown));
    for (std::size_t i = 0; i < shown; ++i) {
        const PcRow& pc = (*pcs)[i];
        auto totals = latest(store, pc.id);
        if (!totals) return totals.error();
        Dict* d = page.AddSectionDictionary("PC");
        set(*d, "ID", pc.id);
        set(*d, "NAME", shownName(pc));
        set(*d, "AGE", ageText(pc.lastCheck, now));
        set(*d, "SAFE", fmtBytes(totals->safe));
        set(*d, "TOTAL", fmtBytes(totals->all));
    }
    const std::string search = query.search.empty() ? "" : "q=" + http::percentEncode(query.search);
    Dict* pages = query.after || pcs->size() > shown ? page.AddSectionDictionary("PAGES") : nullptr;
    if (query.after) set(*pages->AddSectionDictionary("FIRST_PAGE"), "HREF", "/" + (search.empty() ? "" : "?" + search));
    if (pcs->size() > shown) {
        const PcRow& last = (*pcs)[shown - 1];
        set(*pages->AddSectionDictionary("NEXT_PAGE"), "HREF",
            fmt::format("/?{}{}after={}.{}", search, search.empty() ? "" : "&", last.lastCheck, last.id));
    }
    auto month = store.fleetMonth(monthOf(now));
    if (!month) return month.error();
    set(page, "FLEET_FOUND", fmtBytes(month->foundBytes));
    set(page, "FLEET_FREED", fmtBytes(month->freedBytes));
    auto stray = store.reports(std::nullopt, kReportsShown);
    if (!stray) return stray.error();
    if (!stray->empty()) {
        Dict* d = page.AddSectionDictionary("STRAY");
        // Newest first: "Dismiss all" goes up to this one, not to any sent since.
        set(*d, "NEWEST", stray->front().id);
        showReports(view, *d, *stray, "/reports");
    }
    return {};
}

MaybeError showPc(View& view, Store& store, const PcRow& pc, std::int64_t now, const Refused& refused,
                  std::string_view done) {
    Dict& page = view.page();
    set(page, "ID", pc.id);
    set(page, "NAME", shownName(pc));
    set(page, "AGE", ageText(pc.lastCheck, now));
    set(page, "VERSION", pc.clientVersion);
    for (const auto& [system, shown] : kSystemNames)
        if (pc.system == system) set(*page.AddSectionDictionary("SYSTEM"), "SYSTEM_NAME", shown);
    if (done == kDoneBackup) page.ShowSection("BACKUP_SAVED");
    if (done == kDonePlan) page.ShowSection("PLAN_SAVED");
    if (done == kDoneCancel) page.ShowSection("CANCELLED");
    setTime(page, "LINKED", pc.linkedAt);
    if (!refused.slot.empty()) view.formError(refused.slot, refused.error);
    const bool retyped = refused.typed != nullptr;

    auto totals = latest(store, pc.id);
    if (!totals) return totals.error();
    std::set<std::string> ticked;
    if (retyped && refused.slot == "CLEAN") {
        for (auto& id : formValues(*refused.typed, "item")) ticked.insert(id);
    }
    if (totals->items.empty()) {
        page.ShowSection("NO_TOTALS");
    } else {
        Dict* d = page.AddSectionDictionary("TOTALS");
        set(*d, "SAFE", fmtBytes(totals->safe));
        set(*d, "TOTAL", fmtBytes(totals->all));
        auto rules = currentRules(store);
        if (!rules && rules.error().isNetErr()) return rules.error();
        showItems(view, pc, *totals, rules ? *rules : Rules{}, ticked);
    }

    set(page, "FOLDER", retyped && refused.slot == "BACKUP" ? formValue(*refused.typed, "folder") : pc.backupDir);
    set(page, "FOLDER_EXAMPLE", folderExample(pc.system));
    if (pc.backupDir.empty()) page.ShowSection("NO_FOLDER");
    const bool planTyped = retyped && refused.slot == "PLAN";
    const std::string mode = planTyped ? formValue(*refused.typed, "mode") : pc.planMode;
    page.ShowSection(mode == "off" ? "MODE_OFF" : mode == "auto" ? "MODE_AUTO" : "MODE_PREPARE");
    set(page, "DAYS", planTyped ? formValue(*refused.typed, "days") : std::to_string(pc.planDays));

    std::map<std::string, std::string> names;
    for (const auto& item : totals->items) names[item.id] = item.name;
    auto jobs = store.jobs(pc.id, kJobsShown);
    if (!jobs) return jobs.error();
    if (jobs->empty()) page.ShowSection("NO_JOBS");
    showJobs(page, *jobs, names);

    auto points = store.history(pc.id);
    if (!points) return points.error();
    showChart(page, pc, *points, *jobs, names, now);

    auto reports = store.reports(pc.id, kReportsShown);
    if (!reports) return reports.error();
    if (reports->empty()) page.ShowSection("NO_REPORTS");
    else showReports(view, page, *reports, fmt::format("/pc/{}/reports", pc.id));
    return {};
}

MaybeError showUndo(View& view, Store& store, const PcRow& pc, const std::string& jobId, RestoreOutcome& outlook) {
    auto jobs = store.jobs(pc.id, kJobsShown);
    if (!jobs) return jobs.error();
    outlook = undoOutlook(*jobs, jobId);
    if (outlook != RestoreOutcome::Added) return {};
    const JobRow& job = *std::find_if(jobs->begin(), jobs->end(), [&](const JobRow& j) { return j.id == jobId; });
    auto totals = latest(store, pc.id);
    if (!totals) return totals.error();
    std::map<std::string, std::string> names;
    for (const auto& item : totals->items) names[item.id] = item.name;
    Dict& page = view.page();
    set(page, "ID", pc.id);
    set(page, "NAME", shownName(pc));
    set(page, "JOB_ID", job.id);
    set(page, "JOB_ITEMS", joinNames(job.itemIds, names));
    set(page, "FREED", fmtBytes(std::max<std::int64_t>(job.freedBytes, 0)));
    setTime(page, "DONE", job.doneAt);
    return {};
}

void showRules(View& view, const std::string& text, bool saved) {
    set(view.page(), "RULES", text);
    if (saved) view.page().ShowSection("SAVED");
}

void showRelease(View& view, const Release& release) {
    Dict& page = view.page();
    if (!release.published()) {
        page.ShowSection("UNPUBLISHED");
        return;
    }
    Dict* d = page.AddSectionDictionary("PUBLISHED");
    set(*d, "VERSION", release.version);
    set(*d, "SIZE", fmtBytes(release.size));
    set(*d, "BYTES", release.size);
    set(*d, "SHA256", release.sha256);
    set(*d, "DOWNLOAD", kDownloadPath);
}

}  // namespace sorvel::site
