// The bodies that agents post, and the site's own small answers, as
// records: decoded strictly, so a value of the wrong type anywhere is refused
// with the field's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "cleanup/records.h"
#include "core/json_record.h"

namespace sorvel::site {

// What agents send is bounded, so that no client fills the database.
inline constexpr std::size_t kMaxNameBytes = 256;       // the computer's name
inline constexpr std::size_t kMaxShortTextBytes = 100;  // versions, triggers, system names
inline constexpr std::size_t kMaxItems = 1000;          // categories of one check
inline constexpr std::size_t kMaxReportLineBytes = 8 * 1024;
// A report without a token could come from anyone: a smaller body, and a
// few a minute from one address.
inline constexpr std::size_t kMaxAnonymousReportBytes = 64 * 1024;
inline constexpr std::size_t kAnonymousReportsPerMinute = 5;
// The largest size or file count an agent may send: 2^53, 8 PiB as bytes,
// the largest whole number that JavaScript still holds exactly.
inline constexpr std::int64_t kMaxFigure = std::int64_t{1} << 53;

struct ClientBody {
    std::string version;
    static constexpr auto fields() { return std::tuple{json::field("version", &ClientBody::version)}; }
};

struct PairBody {
    std::string code;  // as typed; cleaned before it is looked up
    std::string name;  // the computer's name
    ClientBody client;
    static constexpr auto fields() {
        return std::tuple{json::field("code", &PairBody::code), json::field("name", &PairBody::name),
                          json::field("client", &PairBody::client)};
    }
};

struct ScanBody {
    std::string label;  // the computer's name; empty when it cannot tell
    std::vector<Item> items;
    static constexpr auto fields() {
        return std::tuple{json::field("label", &ScanBody::label), json::field("items", &ScanBody::items)};
    }
};

struct ResultBody {
    bool ok = false;
    std::int64_t freedBytes = 0;
    std::string detail;
    bool undoable = false;  // sent only by an agent that can put the deleted files back
    static constexpr auto fields() {
        return std::tuple{json::field("ok", &ResultBody::ok), json::field("freedBytes", &ResultBody::freedBytes),
                          json::field("detail", &ResultBody::detail), json::field("undoable", &ResultBody::undoable)};
    }
};

// The plan as the agent writes it: "days" here, "intervalDays" when read.
struct PlanBody {
    std::string mode;
    std::int64_t days = 0;
    static constexpr auto fields() {
        return std::tuple{json::field("mode", &PlanBody::mode), json::field("days", &PlanBody::days)};
    }
};

struct ClientLogBody {
    std::string trigger;
    std::string version;
    std::string os;
    bool admin = false;
    std::vector<std::string> lines;
    static constexpr auto fields() {
        return std::tuple{json::field("trigger", &ClientLogBody::trigger),
                          json::field("version", &ClientLogBody::version), json::field("os", &ClientLogBody::os),
                          json::field("admin", &ClientLogBody::admin), json::field("lines", &ClientLogBody::lines)};
    }
};

// Every refusal: {"error": "what went wrong, in plain words"}.
struct ErrorAnswer {
    std::string error;
    static constexpr auto fields() { return std::tuple{json::field("error", &ErrorAnswer::error)}; }
};

// The answer to a post that the agent does not read.
struct DoneAnswer {
    bool ok = true;
    static constexpr auto fields() { return std::tuple{json::field("ok", &DoneAnswer::ok)}; }
};

}  // namespace sorvel::site
