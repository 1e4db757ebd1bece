#include "site/pages/render.h"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <fmt/format.h>

#include "core/clock.h"
#include "site/embedded.h"
#include "site/http/message.h"
#include "site/pages/session.h"

namespace sorvel::site {
namespace {

// Every template file; each begins with its AUTOESCAPE pragma, so every
// value is escaped for where it stands.
constexpr std::string_view kTemplates[] = {"layout",  "home",   "pc",    "item",  "reports", "rules",
                                           "release", "signin", "setup", "message", "undo"};
constexpr auto kStrip = ctemplate::STRIP_BLANK_LINES;

std::string templatePath(std::string_view name) { return "pages/templates/" + std::string(name) + ".html"; }

// The templates parsed once from the program's own bytes; frozen, so that no
// expansion ever reads a template from the disk.
const ctemplate::TemplateCache& templates() {
    static ctemplate::TemplateCache* cache = [] {
        auto* c = new ctemplate::TemplateCache();
        for (auto name : kTemplates) {
            const std::string key = templatePath(name);
            const std::string_view bytes = embedded(key);
            if (bytes.empty() || !c->StringToTemplateCache(key, ctemplate::TemplateString(bytes.data(), bytes.size()),
                                                           kStrip))
                std::fprintf(stderr, "sorvel-site: the template %s is missing or broken\n", key.c_str());
        }
        c->Freeze();
        return c;
    }();
    return *cache;
}

std::string plural(std::int64_t n, std::string_view unit) {
    return fmt::format("{} {}{} ago", n, unit, n == 1 ? "" : "s");
}

struct Civil {
    int year;
    unsigned month, day;
    long hour, minute, second;
};

// Clamped to years 1970 to 9999: a stored time may be any number.
Civil civil(std::int64_t at) {
    using namespace std::chrono;
    const sys_seconds t{seconds{std::clamp<std::int64_t>(at, 0, 253402300799)}};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
            long(hms.minutes().count()), long(hms.seconds().count())};
}

}  // namespace

View::View(std::string_view name, std::string_view title) : root_("layout") {
    root_.SetValue("TITLE", ctemplate::TemplateString(title.data(), title.size()));
    page_ = &include(root_, "CONTENT", name);
}

ctemplate::TemplateDictionary& View::include(ctemplate::TemplateDictionary& into, std::string_view marker,
                                             std::string_view name) {
    auto* dict = into.AddIncludeDictionary(ctemplate::TemplateString(marker.data(), marker.size()));
    dict->SetFilename(templatePath(name));
    return *dict;
}

void View::signedIn(const Owner& owner, std::string_view current) {
    root_.ShowSection("NAV");
    root_.SetValue("NAV_" + std::string(current), "current");
    root_.SetTemplateGlobalValue("FORM", owner.form);
}

void View::formError(std::string_view slot, std::string_view text) {
    page_->SetValueAndShowSection("ERROR", ctemplate::TemplateString(text.data(), text.size()),
                                  std::string(slot) + "_ERROR");
}

bool View::expand(std::string& out) const {
    return templates().ExpandNoLoad(templatePath("layout"), kStrip, &root_, nullptr, &out);
}

void loadTemplates() { templates(); }

void send(http::Response& res, const View& view, int status) {
    std::string html;
    if (!view.expand(html)) {
        res.status = 500;
        res.set_content("The page cannot be shown: its template is broken.\n", "text/plain; charset=utf-8");
        return;
    }
    res.status = status;
    res.set_content(html, "text/html; charset=utf-8");
}

void sendMessage(http::Response& res, int status, std::string_view title, std::string_view text, const Owner* owner) {
    View view("message", title);
    if (owner) view.signedIn(*owner, "");
    view.page().SetValue("TITLE", ctemplate::TemplateString(title.data(), title.size()));
    view.page().SetValue("TEXT", ctemplate::TemplateString(text.data(), text.size()));
    send(res, view, status);
}

void redirect(http::Response& res, const std::string& to) { res.set_redirect(to, 303); }

void sendStatic(http::Response& res, std::string_view file, std::string_view contentType) {
    const std::string_view bytes = embedded("pages/static/" + std::string(file));
    res.set_content(bytes.data(), bytes.size(), std::string(contentType));
}

std::string ageText(std::int64_t at, std::int64_t now) {
    if (at <= 0) return "never";
    const std::int64_t s = saturatingSub(now, at);
    if (s < 60) return "just now";
    if (s < 3600) return plural(s / 60, "minute");
    if (s < 86400) return plural(s / 3600, "hour");
    return plural(s / 86400, "day");
}

std::string timeText(std::int64_t at) {
    const Civil c = civil(at);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", c.year, c.month, c.day, c.hour, c.minute);
}

std::string isoTime(std::int64_t at) {
    const Civil c = civil(at);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace sorvel::site
