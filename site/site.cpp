#include "site/site.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/platform.h"

namespace sorvel::site {
namespace {

bool dottedNumbers(const std::string& v) {
    if (v.empty() || v.front() == '.' || v.back() == '.') return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '.' ? v[i + 1] == '.' : (v[i] < '0' || v[i] > '9')) return false;
    }
    return true;
}

}  // namespace

void logFailure(const Error& e) { std::fprintf(stderr, "sorvel-site: could not answer: %s\n", e.text().c_str()); }

Result<Release> loadRelease(const std::string& file, const std::string& version) {
    if (!dottedNumbers(version))
        return Error::plain(fmt::format("-release-version needs dotted numbers such as 1.4.0, not \"{}\"", version));
    auto bytes = platform::readFile(file);
    if (!bytes) return Error::wrap("cannot read the release " + file, bytes.error());
    if (bytes->empty()) return Error::plain("the release " + file + " is empty");
    platform::Sha256 sha;
    sha.update(*bytes);
    Release r;
    r.file = file;
    r.version = version;
    r.sha256 = sha.hexDigest();
    r.size = static_cast<std::int64_t>(bytes->size());
    r.bytes = std::make_shared<const std::string>(std::move(*bytes));
    return r;
}

}  // namespace sorvel::site
