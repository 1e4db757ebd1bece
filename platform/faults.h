// Failure points for tests, inside the platform layer: a step of the named
// kind on a file of the named name fails, or ends the process on the spot,
// as a full disk, a broken disk or a power cut would. Steered by the
// environment variable SORVEL_FAULTS, read once per process: a comma-separated
// list of STEP:NAME or STEP:NAME=HOW, where STEP is one of the steps below,
// NAME the last element of the path it acts on, and HOW "fail" (an I/O
// error; the default), "nospace" (the disk is full), "kill", or "stop" (the
// process stops itself there and goes on when continued: the moment for a
// test to send it a signal). Unset, as everywhere but in tests, every step
// simply runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace sorvel::platform::faults {

// The steps that carry a failure point.
inline constexpr std::string_view kCreate = "create";  // AppendFile::create
inline constexpr std::string_view kWrite = "write";    // AppendFile::append, and writeFile by the file written
inline constexpr std::string_view kSync = "sync";      // AppendFile::finish, the flush
inline constexpr std::string_view kClose = "close";    // AppendFile::finish, the close
inline constexpr std::string_view kRemove = "remove";  // removeFile
inline constexpr std::string_view kRename = "rename";  // renameFile and replaceProgram, by the name moved
inline constexpr std::string_view kLink = "link";      // replaceProgram: the old program's second name
inline constexpr std::string_view kSyncDir = "syncdir";  // replaceProgram: the folder, by its name
inline constexpr std::string_view kSyncFs = "syncfs";    // Folder::syncFileSystem, by the folder's name
inline constexpr std::string_view kInUse = "inuse";      // HeldFile::finish (Windows): another program holds it
inline constexpr std::string_view kDelete = "delete";    // HeldFile::finish (Linux), by the file's name

enum class Fault { None, Fail, NoSpace, Kill, Stop };

struct Point {
    std::string step, name;
    Fault how = Fault::Fail;
};

inline std::vector<Point> parsePoints(std::string_view list) {
    std::vector<Point> out;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        Point p;
        if (const std::size_t eq = item.find('='); eq != std::string_view::npos) {
            const std::string_view how = item.substr(eq + 1);
            p.how = how == "kill"      ? Fault::Kill
                    : how == "nospace" ? Fault::NoSpace
                    : how == "stop"    ? Fault::Stop
                                       : Fault::Fail;
            item = item.substr(0, eq);
        }
        const std::size_t colon = item.find(':');
        if (colon == std::string_view::npos) continue;
        p.step = std::string(item.substr(0, colon));
        p.name = std::string(item.substr(colon + 1));
        out.push_back(std::move(p));
    }
    return out;
}

// What the step on the path is to do.
inline Fault at(std::string_view step, std::string_view path) {
    static const std::vector<Point> points = parsePoints(getEnv("SORVEL_FAULTS"));
    if (points.empty()) return Fault::None;
    const std::size_t cut = path.find_last_of("/\\");
    const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    for (const Point& p : points)
        if (p.step == step && p.name == name) return p.how;
    return Fault::None;
}

}  // namespace sorvel::platform::faults
