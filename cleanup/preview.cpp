/*
 * Totals one category's files in a single pass and picks its largest files and folders for
 * display. Candidates are held as pointers into the caller's list, and path strings are made only
 * for the few that may be shown. The id, name and note are left empty for the caller to fill.
 */
#include "cleanup/preview.h"

#include <algorithm>
#include <unordered_map>

#include "cleanup/walk.h"

namespace sorvel {
namespace {

bool larger(const PreviewEntry& a, const PreviewEntry& b) {
    // Equal sizes fall back to the path, so that their order does not depend on the sort.
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.path < b.path;
}

// The largest few, in order, without sorting them all.
void keepLargest(std::vector<PreviewEntry>& entries) {
    const std::size_t n = std::min(entries.size(), kPreviewShown);
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n), entries.end(), larger);
    entries.resize(n);
}

std::string folderPath(const Cand& c) {
    std::string p = c.path();
    return p.substr(0, p.size() - c.name.size() - 1);
}

}  // namespace

CategoryPreview previewOf(const CandList& files) {
    CategoryPreview out;
    struct Sum {
        const Cand* first;
        std::int64_t bytes = 0, files = 0;
    };
    // Keyed by the shared Trail's address, so no path is built or compared to group files.
    std::unordered_map<const Trail*, Sum> byFolder;
    // Only the largest few files need their paths made; the bound is the
    // smallest of those kept so far.
    std::vector<const Cand*> top;
    for (const Cand& c : files) {
        ++out.files;
        out.bytes += c.size();
        Sum& s = byFolder.try_emplace(c.folder.get(), Sum{&c}).first->second;
        s.bytes += c.size();
        ++s.files;
        top.push_back(&c);
        // Trimming to 10 only once 40 have gathered spreads the cost of each selection over 30
        // more files.
        if (top.size() >= 4 * kPreviewShown) {
            std::nth_element(top.begin(), top.begin() + kPreviewShown - 1, top.end(),
                             [](const Cand* a, const Cand* b) { return a->size() > b->size(); });
            top.resize(kPreviewShown);
        }
    }
    for (const Cand* c : top) out.largest.push_back({c->path(), c->size(), 1});
    keepLargest(out.largest);
    out.folderCount = static_cast<std::int64_t>(byFolder.size());
    // Paths are made only for the folders that can be among the largest.
    std::vector<const Sum*> sums;
    sums.reserve(byFolder.size());
    for (const auto& [trail, s] : byFolder) sums.push_back(&s);
    if (sums.size() > kPreviewShown) {
        std::nth_element(sums.begin(), sums.begin() + kPreviewShown - 1, sums.end(),
                         [](const Sum* a, const Sum* b) { return a->bytes > b->bytes; });
        const std::int64_t bound = sums[kPreviewShown - 1]->bytes;
        // Folders that tie with the tenth stay, so with 12 at or above the bound, 12 paths are
        // made and keepLargest drops two by path order.
        std::erase_if(sums, [&](const Sum* s) { return s->bytes < bound; });
    }
    for (const Sum* s : sums) out.folders.push_back({folderPath(*s->first), s->bytes, s->files});
    keepLargest(out.folders);
    return out;
}

}  // namespace sorvel
