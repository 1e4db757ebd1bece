// A mount made for one test and undone when it ends. Making one needs the
// right to mount; tests skip when the machine does not give it.
#pragma once

#include <string>
#include <vector>

namespace sorvel::test {

class Mount {
public:
    // `source` shown again at `onto` (a file or a folder).
    static Mount bind(const std::string& source, const std::string& onto);
    // An empty file system of its own, another device, at the folder `onto`.
    static Mount tmpfs(const std::string& onto);
    // The same, holding at most `size` ("1m", say).
    static Mount tmpfs(const std::string& onto, const std::string& size);
    // The folder `lower` stacked under `upper` (with the work folder `work`
    // beside it), shown merged at `onto`.
    static Mount overlay(const std::string& lower, const std::string& upper, const std::string& work,
                         const std::string& onto);

    Mount(Mount&& other) noexcept;
    Mount& operator=(Mount&&) = delete;
    Mount(const Mount&) = delete;
    ~Mount();

    bool mounted() const { return mounted_; }

private:
    Mount(const std::string& onto, const std::vector<std::string>& args);
    std::string onto_;
    bool mounted_ = false;
};

}  // namespace sorvel::test
