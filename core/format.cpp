#include "core/format.h"

namespace sorvel::detail {

std::string withPlainVerbs(std::string_view format) {
    std::string out;
    out.reserve(format.size());
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == 'v') {
                out += "%s";
                ++i;
                continue;
            }
            if (format[i + 1] == '%') {
                out += "%%";
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

std::string listText(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ' ';
        out += items[i];
    }
    return out + "]";
}

}  // namespace sorvel::detail

namespace sorvel {

std::string hexOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

}  // namespace sorvel
