// What every system's layer shares: lexical path cleaning (only the
// separator differs), the restart with its test hook, and the parts of the
// archive file and of the restore's new file that are the same everywhere.
#include <mutex>

#include "platform/platform.h"

namespace sorvel::platform {

std::string cleanLexically(std::string_view path, char separator) {
    const bool rooted = !path.empty() && path[0] == separator;
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find(separator, i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view el = path.substr(i, j - i);
        i = j + 1;
        if (el.empty() || el == ".") continue;
        if (el == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(el);
            continue;
        }
        parts.push_back(el);
    }
    std::string out = rooted ? std::string(1, separator) : std::string();
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += separator;
        out.append(parts[k]);
    }
    return out.empty() ? "." : out;
}

namespace {
std::mutex restartLock;
std::function<void(const std::string&)> restartHook;
}  // namespace

void setRestartHook(std::function<void(const std::string&)> hook) {
    std::lock_guard g(restartLock);
    restartHook = std::move(hook);
}

void restartWith(const std::string& program) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard g(restartLock);
        hook = restartHook;
    }
    if (hook) return hook(program);
    (void)startDetached({program, {}, {}, {}}, true);  // a failure to start ends us all the same
    exitNow(0);
}

// The parts of ArchiveFile that only call its system's own.

ArchiveFile::ArchiveFile(ArchiveFile&& o) noexcept
    : handle_(o.handle_), path_(std::move(o.path_)), appended_(o.appended_) {
    o.handle_ = -1;
}

ArchiveFile& ArchiveFile::operator=(ArchiveFile&& o) noexcept {
    if (this != &o) {
        (void)close();
        handle_ = o.handle_;
        path_ = std::move(o.path_);
        appended_ = o.appended_;
        o.handle_ = -1;
    }
    return *this;
}

ArchiveFile::~ArchiveFile() { (void)close(); }

MaybeError ArchiveFile::append(std::string_view data) {
    if (auto err = writeAt(appended_, data)) return err;
    appended_ += static_cast<std::int64_t>(data.size());
    return {};
}

// The parts of NewFile that only call its system's own.

NewFile::NewFile(NewFile&& o) noexcept
    : folder_(o.folder_), handle_(o.handle_), name_(std::move(o.name_)), placed_(o.placed_) {
    o.folder_ = o.handle_ = -1;
}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
    if (this != &o) {
        discard();
        folder_ = o.folder_;
        handle_ = o.handle_;
        name_ = std::move(o.name_);
        placed_ = o.placed_;
        o.folder_ = o.handle_ = -1;
    }
    return *this;
}

NewFile::~NewFile() { discard(); }

}  // namespace sorvel::platform
