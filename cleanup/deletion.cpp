#include "cleanup/deletion.h"

#include "cleanup/walk.h"

namespace sorvel {
namespace {

// Files deleted together, each held open until the batch is done: well
// within the descriptors a process may have.
constexpr std::size_t kDeletionBatch = 256;

}  // namespace

bool isLocked(const std::string& path) { return platform::isLocked(path); }

bool stillSelected(const platform::Folder& dir, const Cand& file) {
    auto now = dir.entry(file.name());
    return now && now->kind == platform::EntryKind::RegularFile && now->stamp() == file.stamp;
}

std::vector<Cand> keepUnlocked(const std::vector<Cand>& files) {
    std::vector<Cand> kept;
    FolderCursor cursor;
    for (const auto& c : files) {
        const platform::Folder* dir = c.folder ? cursor.reach(c.folder) : nullptr;
        if (dir && stillSelected(*dir, c) && !dir->isLocked(c.name(), c.stamp)) kept.push_back(c);
    }
    return kept;
}

RemoveOutcome removeFiles(const std::vector<Cand>& files) {
    RemoveOutcome out;
    FolderCursor cursor;
    // The files of one folder come one after the other in walk order; they
    // are deleted together, a batch at a time.
    for (std::size_t first = 0; first < files.size();) {
        std::size_t end = first + 1;
        while (end < files.size() && end - first < kDeletionBatch && files[end].folder == files[first].folder) ++end;
        const platform::Folder* dir = files[first].folder ? cursor.reach(files[first].folder) : nullptr;
        if (dir) {
            std::vector<const Cand*> batch;
            std::vector<std::pair<std::string, platform::FileStamp>> named;
            for (std::size_t i = first; i < end; ++i) {
                if (!stillSelected(*dir, files[i])) continue;
                batch.push_back(&files[i]);
                named.emplace_back(std::string(files[i].name()), files[i].stamp);
            }
            const std::vector<MaybeError> results = dir->removeFiles(named);
            for (std::size_t k = 0; k < batch.size(); ++k) {
                if (results[k]) continue;
                ++out.removed;
                out.freed += batch[k]->size;
            }
        }
        first = end;
    }
    return out;
}

}  // namespace sorvel
