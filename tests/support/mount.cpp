/*
 * Makes mounts by running the system's mount tool and takes them down with umount. The static
 * functions build the arguments and pass them to one private constructor, which keeps whether the
 * tool ended with status 0. The destructor unmounts on that flag, so a mount that failed is left
 * alone.
 */
#include "tests/support/mount.h"

#include <utility>

#include "platform/platform.h"

namespace sorvel::test {
namespace {

bool runTool(const std::string& tool, std::vector<std::string> args) {
    auto done = platform::runAndWait({tool, std::move(args), {}, {}});
    return done && done->exitStatus == 0;
}

}  // namespace

Mount::Mount(const std::string& onto, const std::vector<std::string>& args)
    : onto_(onto), mounted_(runTool("mount", args)) {}

Mount Mount::bind(const std::string& source, const std::string& onto) { return Mount(onto, {"--bind", source, onto}); }

Mount Mount::tmpfs(const std::string& onto) { return Mount(onto, {"-t", "tmpfs", "sorvel-test", onto}); }

Mount Mount::tmpfs(const std::string& onto, const std::string& size) {
    return Mount(onto, {"-t", "tmpfs", "-o", "size=" + size + ",mode=0700", "sorvel-test", onto});
}

Mount Mount::overlay(const std::string& lower, const std::string& upper, const std::string& work,
                     const std::string& onto) {
    return Mount(onto, {"-t", "overlay", "sorvel-test", "-o", "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work,
                        onto});
}

// Clears the flag of the object moved from, so the mount is undone once, by its new holder.
Mount::Mount(Mount&& other) noexcept : onto_(std::move(other.onto_)), mounted_(std::exchange(other.mounted_, false)) {}

Mount::~Mount() {
    if (mounted_) (void)runTool("umount", {onto_});
}

}  // namespace sorvel::test
