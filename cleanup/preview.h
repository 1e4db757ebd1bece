// What a clean-up would delete, category by category, as the job itself
// would select it: for the user's eyes on this PC only, never sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_record.h"
#include "cleanup/candidates.h"

namespace sorvel {

// The largest folders and files shown of each category; the rest is counted.
inline constexpr std::size_t kPreviewShown = 10;

struct PreviewEntry {
    std::string path;
    std::int64_t bytes = 0;
    std::int64_t files = 1;  // of a folder: its files that would go

    static constexpr auto fields() {
        return std::tuple{json::field("path", &PreviewEntry::path), json::field("bytes", &PreviewEntry::bytes),
                          json::field("files", &PreviewEntry::files)};
    }
};

struct CategoryPreview {
    std::string id;
    std::string name;
    // Why nothing would go, in the job's own words; empty when files would.
    std::string note;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::int64_t folderCount = 0;
    std::vector<PreviewEntry> folders;  // the largest by bytes, at most kPreviewShown
    std::vector<PreviewEntry> largest;  // the largest files, at most kPreviewShown

    static constexpr auto fields() {
        return std::tuple{json::field("id", &CategoryPreview::id),           json::field("name", &CategoryPreview::name),
                          json::field("note", &CategoryPreview::note),       json::field("files", &CategoryPreview::files),
                          json::field("bytes", &CategoryPreview::bytes),     json::field("folderCount", &CategoryPreview::folderCount),
                          json::field("folders", &CategoryPreview::folders), json::field("largest", &CategoryPreview::largest)};
    }
};

// The totals of `files` and their largest folders and files.
CategoryPreview previewOf(const CandList& files);

}  // namespace sorvel
