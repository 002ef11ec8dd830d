/*
 * Checks that an Object written as a brace list equals one filled by insert, and pins its compact
 * text for repeated keys, sorting, emptiness and nesting.
 */
#include <gtest/gtest.h>

#include "json/value.h"
#include "json/writer.h"

namespace teska::json {
namespace {

// "b" is listed twice: the later false replaces true, so six entries give five members.
TEST(ObjectBraceList, BuildsWhatInsertingEachMemberInTurnBuilds) {
    const Object listed{{"type", "x"}, {"b", true},  {"a", 1},
                        {"é", 2},      {"b", false}, {"ab", nullptr}};
    Object inserted;
    inserted.insert("type", "x");
    inserted.insert("b", true);
    inserted.insert("a", 1);
    inserted.insert("é", 2);
    inserted.insert("b", false);
    inserted.insert("ab", nullptr);
    EXPECT_EQ(listed, inserted);
    EXPECT_EQ(to_compact_text(listed), R"({"a":1,"ab":null,"b":false,"type":"x","é":2})");
}

TEST(ObjectBraceList, EmptyAndNested) {
    EXPECT_EQ(to_compact_text(Object{}), "{}");
    const Object nested{{"outer", Object{{"inner", Array{1, -2, 0.5}}}}};
    EXPECT_EQ(to_compact_text(nested), R"({"outer":{"inner":[1,-2,0.5]}})");
}

}  // namespace
}  // namespace teska::json
