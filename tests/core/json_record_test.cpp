/*
 * Passes two sample records, one nested in the other, through the json functions and compares the
 * text or the field values that come out. Each record's static fields() ties a key to a member
 * pointer, and encoding and decoding both go by that list. decode and decodeLenient return an
 * optional error, so ASSERT_FALSE on them means the document was accepted.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/json_record.h"

namespace sorvel {
namespace {

// The keys differ from the member names, so a test passes only if the key text comes from
// fields().
struct Inner {
    std::string id;
    std::vector<std::string> ids;
    static constexpr auto fields() {
        return std::tuple{json::field("ID", &Inner::id), json::field("ItemIds", &Inner::ids)};
    }
};

// One member for each kind of value the tests need, with defaults that show whether decoding
// touched a field. The order in fields() is the order of the encoded keys.
struct Outer {
    std::string text;
    std::int64_t big = 0;
    int small = 0;
    double ratio = 0;
    bool flag = false;
    std::optional<bool> maybe;
    std::optional<Inner> inner;
    std::vector<Inner> list;
    static constexpr auto fields() {
        return std::tuple{json::field("text", &Outer::text),   json::field("big", &Outer::big),
                          json::field("small", &Outer::small), json::field("ratio", &Outer::ratio),
                          json::field("flag", &Outer::flag),   json::field("maybe", &Outer::maybe),
                          json::field("inner", &Outer::inner), json::field("list", &Outer::list)};
    }
};

TEST(JsonRecord, EncodesCompactInFieldOrder) {
    Outer o;
    o.text = "a\"b";
    // This is -(2^53 + 1), which a double cannot hold: a detour through one would print
    // -9007199254740992.
    o.big = -9007199254740993;
    o.inner = Inner{"x", {"1", "2"}};
    EXPECT_EQ(json::encode(o),
              R"({"text":"a\"b","big":-9007199254740993,"small":0,"ratio":0.0,"flag":false,"maybe":null,)"
              R"("inner":{"ID":"x","ItemIds":["1","2"]},"list":[]})");
}

// encode writes the text straight out, without the document; it must be
// the document's text, whatever the record holds.
TEST(JsonRecord, EncodedTextIsTheDocumentsText) {
    std::vector<Outer> cases(4);
    // The NUL is added as a char because a string built from a literal would end at it. The bytes
    // ff and fe are never valid UTF-8.
    cases[1].text = std::string("tab\t nul") + '\0' + " \xff\xfe end";
    cases[1].maybe = true;
    cases[1].ratio = 1e-300;
    cases[2].inner = Inner{"", {}};
    cases[2].list = {Inner{"a", {"", "\u00e9"}}, Inner{"\n", {"x"}}};
    cases[3].big = std::numeric_limits<std::int64_t>::min();
    cases[3].small = -1;
    cases[3].ratio = -0.5;
    cases[3].flag = true;
    for (const Outer& o : cases) EXPECT_EQ(json::encode(o), json::dump(json::toValue(o)));
    EXPECT_EQ(json::encode(cases), json::dump(json::toValue(cases)));
}

TEST(JsonRecord, TablesAreWrittenWithSortedKeys) {
    // Given as lines, admin, version, os, and written sorted, unlike a record, which keeps the
    // order of fields().
    auto t = json::table({{"lines", json::Value::array()}, {"admin", false}, {"version", "1"}, {"os", "x"}});
    EXPECT_EQ(json::dump(t), R"({"admin":false,"lines":[],"os":"x","version":"1"})");
}

TEST(JsonRecord, InvalidUtf8IsReplacedNotFatal) {
    // The literal is split because the hex escape would otherwise take in the b as one more digit.
    Inner i{std::string("a\xff" "b"), {}};
    EXPECT_NO_THROW((void)json::encode(i));
}

TEST(JsonRecord, DecodesKeysInAnyCaseIgnoringUnknownAndNull) {
    Outer o;
    ASSERT_FALSE(json::decode(R"({"TEXT":"t","Big":5,"unknown":{"deep":[1]},"flag":null,)"
                              R"("inner":{"id":"j","itemids":["a"]},"MAYBE":false})",
                              o));
    EXPECT_EQ(o.text, "t");
    EXPECT_EQ(o.big, 5);
    EXPECT_FALSE(o.flag);
    ASSERT_TRUE(o.maybe.has_value());
    EXPECT_FALSE(*o.maybe);
    ASSERT_TRUE(o.inner.has_value());
    EXPECT_EQ(o.inner->id, "j");
    EXPECT_EQ(o.inner->ids, std::vector<std::string>{"a"});
}

TEST(JsonRecord, NullAndMissingReadAsEmpty) {
    Outer o;
    ASSERT_FALSE(json::decode(R"({"inner":null,"maybe":null,"list":null})", o));
    EXPECT_FALSE(o.inner.has_value());
    EXPECT_FALSE(o.maybe.has_value());
    EXPECT_TRUE(o.list.empty());
    Outer p;
    ASSERT_FALSE(json::decode("null", p));
}

TEST(JsonRecord, StrictDecodingReportsWrongTypes) {
    struct Case {
        const char* doc;
    };
    // 4294967296 is 2^32 and would be cut to 0 in a 32-bit int; 18446744073709551615 is 2^64 - 1
    // and would wrap to -1 in the signed 64-bit field. Both must be errors, not altered values. A
    // bad byte in the text is an error here, although encoding replaces it.
    for (const char* doc : {R"({"text":1})", R"({"big":"1"})", R"({"big":1.5})", R"({"small":4294967296})",
                            R"({"flag":"true"})", R"({"list":{}})", R"({"inner":[]})", R"([1,2])", R"("x")",
                            "", "{", "{\"text\":\"\xff\"}", R"({"big":18446744073709551615})"}) {
        Outer o;
        auto err = json::decode(doc, o);
        ASSERT_TRUE(err.has_value()) << doc;
        EXPECT_FALSE(err->isNetErr()) << doc;
        EXPECT_FALSE(err->text().empty()) << doc;
    }
}

TEST(JsonRecord, LenientDecodingKeepsTheFieldsThatFit) {
    Outer o;
    // A field of the wrong type keeps its default, and reading goes on: small comes after the bad
    // flag and is still set.
    ASSERT_FALSE(json::decodeLenient(R"({"text":7,"big":12,"flag":"no","small":3})", o));
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(o.big, 12);
    EXPECT_FALSE(o.flag);
    EXPECT_EQ(o.small, 3);
}

TEST(JsonRecord, DeepNestingIsAnErrorNeverACrash) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    Outer o;
    EXPECT_TRUE(json::decode(deep, o).has_value());
    // The nesting sits under a key the record does not have, so skipped values must obey the depth
    // limit too.
    EXPECT_TRUE(json::decode("{\"x\":" + deep + ",\"text\":\"ok\"}", o).has_value());
    // Brackets inside strings are text, not nesting.
    ASSERT_FALSE(json::decode("{\"text\":\"" + std::string(5000, '[') + "\\\"\"}", o).has_value());
    EXPECT_EQ(o.text, std::string(5000, '[') + "\"");
    // A hundred levels must still pass, so the limit cannot be set too low.
    const std::string fine = std::string(100, '[') + std::string(100, ']');
    EXPECT_FALSE(json::decode("{\"x\":" + fine + "}", o).has_value());
}

}  // namespace
}  // namespace sorvel
