#include "tests/cleanup/tree.h"

#include <zip.h>

#include "core/log.h"

namespace sorvel::test {

std::map<std::string, std::string> archivedFiles(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().extension() != ".zip") continue;
        int err = 0;
        zip_t* za = zip_open(it->path().string().c_str(), ZIP_RDONLY, &err);
        EXPECT_NE(za, nullptr) << it->path();
        if (!za) continue;
        for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
            zip_stat_t st;
            zip_stat_index(za, i, 0, &st);
            std::string content(st.size, '\0');
            if (zip_file_t* f = zip_fopen_index(za, i, 0)) {
                zip_fread(f, content.data(), content.size());
                zip_fclose(f);
            }
            out[st.name] = content;
        }
        zip_discard(za);
    }
    return out;
}

int warnLinesWith(std::string_view text) {
    int n = 0;
    for (const auto& line : logTail(kRecentLines))
        if (line.find(" WARN  ") != std::string::npos && line.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace sorvel::test
