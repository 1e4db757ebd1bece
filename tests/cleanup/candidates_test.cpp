/*
 * Checks that a CandList still reads as one ordered sequence after being joined, grown and
 * filtered. Each element's name is its own position number in decimal, so a lost, doubled or
 * misplaced element shows up as a wrong number. The tests build lists with numbered(), change
 * them, then compare numbersOf() with the plain vector expected.
 */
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

// By iteration and by index, which must agree.
std::vector<int> numbersOf(const CandList& list) {
    std::vector<int> out;
    for (const Cand& c : list) out.push_back(std::stoi(c.name));
    // at() throws if size() claims more elements than iteration gave; the opposite mismatch shows
    // only when the caller compares the result.
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(std::stoi(list[i].name), out.at(i)) << i;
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
        // Reading b after the move is deliberate: append must leave it empty and still usable.
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(numbersOf(b), std::vector<int>{});
        EXPECT_EQ(a.size(), static_cast<std::size_t>(first + second));
        EXPECT_EQ(numbersOf(a), range(0, first + second));
        if (!a.empty()) EXPECT_EQ(a.back().name, std::to_string(first + second - 1));
    }
}

// Lists of many tasks, joined, then grown further: as one list in order.
TEST(CandList, ListsJoinedAndGrownReadInOrder) {
    CandList all;
    int next = 0;
    for (int length : {3, 0, 4096, 1, 5000, 17}) {
        all.append(numbered(next, length));
        next += length;
    }
    // The joined lengths sum to 9117, so these continue from "9117" to "14116", after a join whose
    // last piece held only 17.
    for (int i = 0; i < 5000; ++i) all.push_back(Cand{std::to_string(next++), {}, nullptr});
    EXPECT_EQ(numbersOf(all), range(0, next));
    EXPECT_EQ(all.back().name, std::to_string(next - 1));
}

TEST(CandList, KeepIfKeepsTheChosenInOrder) {
    CandList list = numbered(0, 3);
    list.append(numbered(3, 5000));
    list.append(numbered(5003, 4997));
    list.keepIf([](const Cand& c) { return std::stoi(c.name) % 3 == 0; });
    std::vector<int> want;
    for (int i = 0; i < 10000; i += 3) want.push_back(i);
    EXPECT_EQ(numbersOf(list), want);
    // 0 to 9999 in steps of 3 leaves 3334 elements, so index 3333 holds "9999".
    EXPECT_EQ(list[want.size() - 1].name, "9999");
    // 10000 is no multiple of 3: the earlier filter must not affect later additions.
    list.push_back(Cand{"10000", {}, nullptr});
    want.push_back(10000);
    EXPECT_EQ(numbersOf(list), want);
    list.keepIf([](const Cand&) { return false; });
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());
}

}  // namespace
}  // namespace sorvel
