#include "cleanup/backup_folders.h"

#include <set>

#include "core/files.h"
#include "cleanup/data_lock.h"
#include "cleanup/rules.h"
#include "platform/platform.h"

namespace sorvel {
namespace {

constexpr unsigned kMarkerMode = 0600;
constexpr std::string_view kNotOurMarker = ": not a plain file of this account or the administrators";
// For whoever comes across the marker.
constexpr std::string_view kMarkerText = "Sorvel keeps backups in this folder and never cleans it.\n";

// The reasons name the kind of damage, never what the file holds: its text
// may hold the folders.
Error listError(const std::string& why) { return Error::plain(std::string(kBackupFoldersFile) + ": " + why); }

// The decoder takes a key given twice (in any case) as one of the two, which
// would drop what the other said.
bool hasDuplicateKey(std::string_view text) {
    std::vector<std::set<std::string>> open;
    bool duplicate = false;
    auto seen = [&](int /*depth*/, json::Value::parse_event_t event, json::Value& parsed) {
        using E = json::Value::parse_event_t;
        if (event == E::object_start) open.emplace_back();
        else if (event == E::object_end && !open.empty()) open.pop_back();
        else if (event == E::key && !open.empty()) {
            std::string key = parsed.get<std::string>();
            for (auto& c : key) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
            if (!open.back().insert(key).second) duplicate = true;
        }
        return true;
    };
    (void)json::Value::parse(text.begin(), text.end(), seen, false);
    return duplicate;
}

Result<std::vector<std::string>> decodeList(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return listError("not valid JSON (cut short or overwritten)");
    if (!parsed->is_object()) return listError("not a list of folders");
    if (hasDuplicateKey(text)) return listError("a key is given twice");
    BackupFolders list;
    bool named = false;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        // Only the program writes this file, and only this key.
        if (!json::keyMatches(std::get<0>(BackupFolders::fields()).key, it.key())) return listError("holds more than a list of folders");
        named = true;
    }
    if (!named || json::fromValue(*parsed, list, false, "")) return listError("not a list of folders");
    for (const auto& folder : list.folders)
        if (folder.empty() || folder.find('\0') != std::string::npos || !platform::isAbsolutePath(folder))
            return listError("holds a folder that is not a full path");
    return list.folders;
}

}  // namespace

Result<std::vector<std::string>> loadBackupFolders() {
    const std::string path = dataFile(kBackupFoldersFile);
    auto info = platform::pathInfo(path, false);
    if (!info) {
        // Only a list that is not there at all reads as empty.
        auto dir = platform::Folder::open(dataDir(), true);
        if (!dir) return std::vector<std::string>{};
        auto names = dir->list();
        if (!names) return listError("cannot be read");
        for (const auto& name : *names)
            if (name == kBackupFoldersFile) return listError("cannot be read");
        return std::vector<std::string>{};
    }
    if (info->kind != platform::EntryKind::RegularFile) return listError("not a plain file");
    if (info->size > kMaxLocalFileBytes) return listError("larger than the program ever writes");
    auto text = readLocalFile(path);
    if (!text) return listError("cannot be read whole");
    return decodeList(*text);
}

MaybeError rememberBackupFolderPath(const std::string& folder) {
    auto turn = lockDataFile(kBackupFoldersLockFile);
    if (!turn) return turn.error();
    auto folders = loadBackupFolders();
    if (!folders) return folders.error();
    BackupFolders list{std::move(*folders)};
    for (const auto& f : list.folders)
        if (f == folder) return {};
    list.folders.push_back(folder);
    const std::string text = json::encode(list);
    // Far more folders than any user names fit; the list stays one that
    // the next job can read.
    if (static_cast<std::int64_t>(text.size()) > kMaxLocalFileBytes)
        return listError("too many folders to remember another");
    if (auto err = platform::writeFile(dataFile(kBackupFoldersFile), text, kFileMode)) return err;
    // Its new name on the disk too before any archive is written.
    return platform::syncFolder(dataDir());
}

Marker markerIn(const std::string& folder) {
    const std::string marker = platform::joinPath(folder, kBackupMarkerName);
    auto info = platform::pathInfo(marker, false);
    if (!info) return Marker::None;
    return info->kind == platform::EntryKind::RegularFile && platform::ownedByUserOrAdmins(marker, *info)
               ? Marker::Ours
               : Marker::NotOurs;
}

Marker markerIn(const platform::Folder& folder) {
    auto info = folder.entry(kBackupMarkerName);
    if (!info) return Marker::None;
    return info->kind == platform::EntryKind::RegularFile && folder.entryOwnedByUserOrAdmins(kBackupMarkerName, *info)
               ? Marker::Ours
               : Marker::NotOurs;
}

MaybeError markBackupFolder(const std::string& folder) {
    const std::string marker = platform::joinPath(folder, kBackupMarkerName);
    switch (markerIn(folder)) {
    case Marker::Ours: return {};
    case Marker::NotOurs: return Error::plain(marker + std::string(kNotOurMarker));
    case Marker::None: break;
    }
    // Written beside and renamed into place: a link put there meanwhile is
    // replaced, never followed.
    return platform::writeFile(marker, kMarkerText, kMarkerMode);
}

}  // namespace sorvel
