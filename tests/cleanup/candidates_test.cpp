#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cleanup/candidates.h"

namespace sorvel {
namespace {

CandList numbered(int from, int count) {
    CandList list;
    for (int i = from; i < from + count; ++i) list.push_back(Cand{std::to_string(i), {}, nullptr});
    return list;
}

std::vector<int> numbersOf(const CandList& list) {
    std::vector<int> out;
    for (const Cand& c : list) out.push_back(std::stoi(c.name));
    return out;
}

std::vector<int> range(int from, int count) {
    std::vector<int> out;
    for (int i = from; i < from + count; ++i) out.push_back(i);
    return out;
}

// Lists of every length around the size of a block, put together in order.
TEST(CandList, AppendKeepsTheOrderAndEmptiesTheOther) {
    const std::vector<std::pair<int, int>> lengths = {{0, 0}, {0, 5}, {5, 0}, {1, 4095}, {4095, 1}, {4096, 4096}, {4097, 9000}};
    for (const auto& [first, second] : lengths) {
        SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
        CandList a = numbered(0, first), b = numbered(first, second);
        a.append(std::move(b));
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(numbersOf(b), std::vector<int>{});
        EXPECT_EQ(a.size(), static_cast<std::size_t>(first + second));
        EXPECT_EQ(numbersOf(a), range(0, first + second));
        if (!a.empty()) EXPECT_EQ(a.back().name, std::to_string(first + second - 1));
    }
}

TEST(CandList, KeepIfKeepsTheChosenInOrder) {
    CandList list = numbered(0, 10000);
    list.keepIf([](const Cand& c) { return std::stoi(c.name) % 3 == 0; });
    std::vector<int> want;
    for (int i = 0; i < 10000; i += 3) want.push_back(i);
    EXPECT_EQ(numbersOf(list), want);
    EXPECT_EQ(list[want.size() - 1].name, "9999");
    list.keepIf([](const Cand&) { return false; });
    EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace sorvel
