// The pages' rendering: the template files, embedded at build time and
// expanded with HTML escaping into the shared layout, and the few texts
// that several pages show (ages, times, sizes).
#pragma once

#include <cstdint>
#include <cstring>  // before ctemplate, whose str_ref.h uses strlen undeclared
#include <memory>
#include <string>
#include <string_view>

#include <ctemplate/template_dictionary.h>

namespace sorvel::site::http {
struct Response;
}

namespace sorvel::site {

struct Owner;

// One page: the layout around pages/templates/NAME.html.
class View {
public:
    View(std::string_view name, std::string_view title);
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // The page's own values; a template included into it gets a dictionary
    // of its own (include()), as ctemplate does not pass values down.
    ctemplate::TemplateDictionary& page() { return *page_; }
    ctemplate::TemplateDictionary& include(ctemplate::TemplateDictionary& into, std::string_view marker,
                                           std::string_view name);
    // The navigation, marked at `current` ("HOME", "RULES", "RELEASE"), and
    // the form token for every form of the page and its includes.
    void signedIn(const Owner& owner, std::string_view current);
    // An error in plain words beside the form of `slot`: the section
    // SLOT_ERROR with the value ERROR.
    void formError(std::string_view slot, std::string_view text);

    // The whole page; false when a template is missing or broken.
    bool expand(std::string& out) const;

private:
    ctemplate::TemplateDictionary root_;
    ctemplate::TemplateDictionary* page_;
};

// Parses every template now, so that a broken one is told on the console
// at start rather than at its first page.
void loadTemplates();

// Sends the page with its status; a page that cannot be expanded becomes a
// plain 500.
void send(http::Response& res, const View& view, int status = 200);
// The message page (a title and a line of text) with its status: refusals
// and failures, in the look of every page; with the navigation when the
// owner is known.
void sendMessage(http::Response& res, int status, std::string_view title, std::string_view text,
                 const Owner* owner = nullptr);
// 303 See Other, so the browser fetches the target with GET.
void redirect(http::Response& res, const std::string& to);

// Sends a file of pages/static/ with its content type.
void sendStatic(http::Response& res, std::string_view file, std::string_view contentType);

// "just now", "3 minutes ago", "2 days ago"; "never" for 0.
std::string ageText(std::int64_t at, std::int64_t now);
// "2026-03-05 12:00 UTC", and the same as ISO 8601 for <time datetime>.
std::string timeText(std::int64_t at);
std::string isoTime(std::int64_t at);

}  // namespace sorvel::site
