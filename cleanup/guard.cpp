#include "cleanup/guard.h"

#include <optional>

#include "cleanup/backup_folders.h"

namespace sorvel {
namespace {

bool nested(std::string_view a, std::string_view b) { return a == b || keyInside(a, b) || keyInside(b, a); }

bool insideOrSame(std::string_view a, std::string_view folder) { return a == folder || keyInside(a, folder); }

// Where a path really is; for a path that does not exist (yet), where its
// nearest existing folder really is, with the rest of the path below it.
std::optional<Guard::Place> placeOf(const std::string& path, std::string* unreliableKind = nullptr) {
    const char sep = platform::pathSeparator();
    std::string head = platform::joinPath(path, ""), rest;
    for (;;) {
        if (auto p = platform::realPlace(head)) {
            auto below = [&](const std::string& base) { return rest.empty() ? base : base + sep + rest; };
            if (unreliableKind) *unreliableKind = p->unreliableKind;
            return Guard::Place{normPath(below(p->path)), p->volume, normPath(below(p->inVolume)), p->volumeKnown,
                                rest.empty() ? p->id : platform::FileId{}};
        }
        const auto cut = head.rfind(sep);
        // A root ("/", "C:\") has nothing above it.
        if (cut == std::string::npos || cut + 1 == head.size() || !platform::isAbsolutePath(head)) return std::nullopt;
        rest = rest.empty() ? head.substr(cut + 1) : head.substr(cut + 1) + sep + rest;
        // A drive's root keeps its separator; on Linux a ':' is any letter.
        head.resize(cut == 0 || (sep == '\\' && head[cut - 1] == ':') ? cut + 1 : cut);
    }
}

void addEntry(Guard& g, const std::string& path) {
    g.never.push_back(normPath(path));
    if (auto place = placeOf(path)) g.places.push_back(std::move(*place));
}

bool sameFile(const platform::FileId& a, const platform::FileId& b) { return a == b && a != platform::FileId{}; }

// A folder on the way to the path, or the path itself, holds the backups'
// marker. `notOurs` tells of entries of its name that are no marker, when
// none that is protects the path.
bool insideBackupFolder(const std::string& realPath, bool* notOurs) {
    const char sep = platform::pathSeparator();
    bool passedOver = false;
    for (std::string folder = realPath;;) {
        const Marker m = markerIn(folder);
        if (m == Marker::Ours) return true;
        if (m == Marker::NotOurs) passedOver = true;
        const auto cut = folder.rfind(sep);
        if (cut == std::string::npos || cut + 1 == folder.size()) break;
        // A drive's or the system's root keeps its separator.
        const std::size_t keep = cut == 0 || (sep == '\\' && cut > 0 && folder[cut - 1] == ':') ? cut + 1 : cut;
        if (keep == folder.size()) break;
        folder.resize(keep);
    }
    if (notOurs && passedOver) *notOurs = true;
    return false;
}

}  // namespace

Guard guardOf(const Rules& rules) {
    Guard g;
    for (const auto& entry : rules.neverTouch) addEntry(g, neverEntryPath(entry));
    return g;
}

void alsoProtect(Guard& guard, const std::string& folder) {
    if (!folder.empty()) addEntry(guard, folder.substr(0, folder.find('\0')));
}

MaybeError protectBackupFolders(Guard& guard) {
    auto folders = loadBackupFolders();
    if (!folders) return folders.error();
    for (const auto& folder : *folders) alsoProtect(guard, folder);
    return {};
}

RootVerdict judgePlace(const Guard& guard, const platform::RealPlace& place) {
    if (!place.unreliableKind.empty()) return RootVerdict::Unreliable;
    if (unsafeBase(place.path, guard.never) || underNever(place.path, guard.never)) return RootVerdict::LeadsInside;
    const std::string key = normPath(place.path), volumeKey = normPath(place.inVolume);
    for (const auto& p : guard.places) {
        if (sameFile(p.id, place.id) || nested(key, p.key)) return RootVerdict::LeadsInside;
        if (p.volume == place.volume && nested(volumeKey, p.volumeKey)) return RootVerdict::LeadsInside;
        // A bind mount could show a protected folder whose own place the
        // mount table does not tell: it cannot be told apart, so it is not
        // walked.
        if (place.onBindMount && !p.volumeKnown) return RootVerdict::LeadsInside;
    }
    return RootVerdict::Walk;
}

RootVerdict judgeRoot(const Guard& guard, const std::string& root, platform::FileId* judged,
                      std::string* unreliableKind, bool* notOurMarker) {
    if (unsafeBase(root, guard.never) || underNever(root, guard.never)) return RootVerdict::Protected;
    auto place = platform::realPlace(root);
    if (!place) return RootVerdict::Gone;
    if (place->foreignLink) return RootVerdict::ForeignLink;
    if (const RootVerdict v = judgePlace(guard, *place); v != RootVerdict::Walk) {
        if (unreliableKind) *unreliableKind = place->unreliableKind;
        return v;
    }
    if (insideBackupFolder(place->path, notOurMarker)) return RootVerdict::BackupFolder;
    if (judged) *judged = place->id;
    return RootVerdict::Walk;
}

bool guarded(const Guard& guard, const std::string& path) {
    if (underNever(path, guard.never)) return true;
    auto place = placeOf(path);
    if (!place) return false;
    for (const auto& p : guard.places) {
        if (sameFile(p.id, place->id) || insideOrSame(place->key, p.key)) return true;
        if (p.volume == place->volume && insideOrSame(place->volumeKey, p.volumeKey)) return true;
    }
    // The lexical keys against the real path.
    for (const auto& entry : guard.never)
        if (insideOrSame(place->key, entry)) return true;
    return false;
}

std::string unreliableKindAt(const std::string& path) {
    std::string kind;
    if (!placeOf(path, &kind)) return {};
    return kind;
}

}  // namespace sorvel
