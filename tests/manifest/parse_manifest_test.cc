/*
 * Pins what parse_manifest makes of a text, either a record or an error with its line and column.
 * read turns both outcomes into one string, a ManifestError through text() and a Manifest through
 * summary, so the tables compare whole results. manifest_with and DEFAULTS_AFTER_ID supply the
 * fixed start of a manifest and the fixed tail of its summary. The tables go from accepted texts
 * and skipped members to nesting, wrong kinds, missing and repeated fields and document errors;
 * the last tests look at how found strings are quoted and where the string views point.
 */
#include "manifest/parse_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "json/writer.h"

namespace teska::manifest {
namespace {

// expected is a summary or an error text, whichever read returns for the row.
struct Case {
    std::string text;
    std::string expected;
};

// The quotes keep an absent field apart from one that holds the word: absent gives none, the
// string none gives "none".
std::string optional_text(const std::optional<std::string_view>& s) {
    return s ? "\"" + std::string(*s) + "\"" : "none";
}

std::string optional_text(const std::optional<std::uint64_t>& n) {
    return n ? std::to_string(*n) : "none";
}

// Every field of the records on one line, so that a table row pins the whole
// result of a read.
std::string summary(const Manifest& m) {
    std::string out = "protocol=" + std::to_string(m.protocol);
    out += " render_id=\"" + std::string(m.render_id) + "\"";
    out += " attempt=" + std::to_string(m.attempt);
    out += " revision=" + optional_text(m.revision);
    // The profile is shown as rewritten JSON, so members appear sorted and numbers in the writer's
    // form: {"width":1920,"fps":29.97} becomes {"fps":29.97,"width":1920}, and 0.10 becomes 0.1.
    out += " profile=" + (m.profile ? json::to_compact_text(*m.profile) : std::string("none"));
    out += " clips=[";
    // Clips follow each other without a separator; the braces mark where one ends.
    for (const Clip& c : m.clips) {
        out += "{clip_id=\"" + std::string(c.clip_id) + "\"";
        out += " shot_id=" + optional_text(c.shot_id);
        out += " source=" + optional_text(c.source);
        out += " source_frames=";
        // The pair [10,20] shows as 10..20.
        out += c.source_frames ? std::to_string((*c.source_frames)[0]) + ".." +
                                     std::to_string((*c.source_frames)[1])
                               : std::string("none");
        out += " duration_frames=" + optional_text(c.duration_frames) + "}";
    }
    out += "] expected_frames=" + optional_text(m.expected_frames);
    out += " output=" + optional_text(m.output);
    out += std::string(" preview=") + (m.preview ? "true" : "false");
    out += " subtitles=" + optional_text(m.subtitles);
    return out;
}

std::string read(const std::string& text) {
    auto result = parse_manifest(text);
    if (auto* error = std::get_if<ManifestError>(&result)) return error->text();
    // The summary copies what the views show into its own string before result, which owns the
    // manifest, goes out of scope.
    return summary(std::get<Manifest>(result));
}

// Starts with the space after the render id and holds for a manifest that gives nothing beyond
// protocol and render_id: attempt counts as 1, preview as false and the clip list as empty.
const std::string DEFAULTS_AFTER_ID =
    " attempt=1 revision=none profile=none clips=[] expected_frames=none output=none "
    "preview=false subtitles=none";

// The opening takes 30 bytes, so the members start at column 31, and the columns below can be
// worked out from there: in "x":01 the 0 is byte 35 and the 1 is byte 36. The members may not be
// empty, as the comma before them would then be a trailing one.
std::string manifest_with(const std::string& members) {
    return R"({"protocol":1,"render_id":"r",)" + members + "}";
}

// A manifest can be an object with its members in whatever order, or an array with the fields in a
// fixed order whose tail may be left off. Clips follow the same rule, so {"clip_id":"c2"} and
// ["c2"] give the same clip.
TEST(ParseManifestTest, ReadsBothFormsWithTheirDefaults) {
    const std::string full_clip =
        "{clip_id=\"c1\" shot_id=\"s1\" source=\"/m/a.mov\" source_frames=10..20 "
        "duration_frames=30}";
    const std::string bare_clip =
        "{clip_id=\"c2\" shot_id=none source=none source_frames=none duration_frames=none}";
    // Each of these is read from both forms.
    const std::string every_field =
        "protocol=1 render_id=\"r9\" attempt=2 revision=7 profile={\"fps\":29.97,\"width\":1920} "
        "clips=[" +
        full_clip + bare_clip +
        "] expected_frames=60 output=\"o.mp4\" preview=true subtitles=\"s.ass\"";
    // In the positional row for this result attempt and preview still carry their values, 1 and
    // false, because null in those two places is a type error.
    const std::string every_optional_null =
        "protocol=1 render_id=\"r\" attempt=1 revision=none profile=none clips=[" + bare_clip +
        "] expected_frames=none output=none preview=false subtitles=none";
    const std::vector<Case> cases = {
        {R"({"protocol":1,"render_id":"r"})", "protocol=1 render_id=\"r\"" + DEFAULTS_AFTER_ID},
        {R"([1,"r"])", "protocol=1 render_id=\"r\"" + DEFAULTS_AFTER_ID},
        {" \r\n\t{ \"render_id\" : \"r\" , \"protocol\" : 1 } \n ",
         "protocol=1 render_id=\"r\"" + DEFAULTS_AFTER_ID},
        {R"({"protocol":0,"render_id":"","attempt":18446744073709551615})",
         "protocol=0 render_id=\"\" attempt=18446744073709551615 revision=none profile=none "
         "clips=[] expected_frames=none output=none preview=false subtitles=none"},
        {R"({"subtitles":"s.ass","preview":true,"output":"o.mp4","expected_frames":60,
             "clips":[{"clip_id":"c1","shot_id":"s1","source":"/m/a.mov",
                       "source_frames":[10,20],"duration_frames":30},{"clip_id":"c2"}],
             "profile":{"width":1920,"fps":29.97},"revision":7,"attempt":2,
             "render_id":"r9","protocol":1})",
         every_field},
        {R"([1,"r9",2,7,{"width":1920,"fps":29.97},
             [["c1","s1","/m/a.mov",[10,20],30],["c2"]],60,"o.mp4",true,"s.ass"])",
         every_field},
        // Null is the same as absence wherever a field is optional.
        {manifest_with(R"("revision":null,"profile":null,"expected_frames":null,"output":null,
             "subtitles":null,"clips":[{"clip_id":"c2","shot_id":null,"source":null,
             "source_frames":null,"duration_frames":null}])"),
         every_optional_null},
        {R"([1,"r",1,null,null,[["c2",null,null,null,null]],null,null,false,null])",
         every_optional_null},
        // A profile is any value, kept as read; an empty object is present.
        {manifest_with(R"("profile":{})"),
         "protocol=1 render_id=\"r\" attempt=1 revision=none profile={} clips=[] "
         "expected_frames=none output=none preview=false subtitles=none"},
        {manifest_with(R"("profile":"hd")"),
         "protocol=1 render_id=\"r\" attempt=1 revision=none profile=\"hd\" clips=[] "
         "expected_frames=none output=none preview=false subtitles=none"},
        {manifest_with(R"("profile":{"b":[1e2,-0,-5],"a":0.10,"b":{"x":null}})"),
         "protocol=1 render_id=\"r\" attempt=1 revision=none "
         "profile={\"a\":0.1,\"b\":{\"x\":null}} "
         "clips=[] expected_frames=none output=none preview=false subtitles=none"},
        // Escapes are resolved; Chinese and other characters are kept as they are.
        {R"({"protocol":1,"render_id":"a\"b\\c\u4e2d\uD834\uDD1E","output":"渲染/成片.mp4"})",
         "protocol=1 render_id=\"a\"b\\c中\xF0\x9D\x84\x9E\" attempt=1 revision=none "
         "profile=none clips=[] expected_frames=none output=\"渲染/成片.mp4\" preview=false "
         "subtitles=none"},
        // Member names are compared after decoding.
        {R"({"\u0070rotocol":1,"render_\u0069d":"r"})",
         "protocol=1 render_id=\"r\"" + DEFAULTS_AFTER_ID},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

// Skipping checks less than reading does. A lone surrogate or 1e999 passes in an unknown member,
// because no string or number is built from it, yet a bad escape letter, a non-hex digit or a
// malformed number ends the read. Names are matched exactly, so Protocol is unknown, and an
// unknown name may come twice.
TEST(ParseManifestTest, UnknownMembersAreSteppedOver) {
    const std::string accepted = "protocol=1 render_id=\"r\"" + DEFAULTS_AFTER_ID;
    const std::vector<Case> cases = {
        {manifest_with(R"("extra":{"a":[1,{"b":null}],"c":"d"},"extra":5)"), accepted},
        {manifest_with(R"("Protocol":"x","RENDER_ID":[])"), accepted},
        // Only the grammar is checked inside them.
        {manifest_with(R"("x":["\uDC00","\uD800x",1e999,-1e99999])"), accepted},
        {manifest_with("\"x\":" + std::string(300, '[') + std::string(300, ']')), accepted},
        {manifest_with(R"("clips":[{"clip_id":"c","note":{"deep":[[[]]]}}],"y":{})"),
         "protocol=1 render_id=\"r\" attempt=1 revision=none profile=none clips=[{clip_id=\"c\" "
         "shot_id=none source=none source_frames=none duration_frames=none}] "
         "expected_frames=none output=none preview=false subtitles=none"},
        // Grammar errors inside them still end the read.
        {manifest_with(R"("x":"\q")"), "invalid escape at line 1 column 37"},
        {manifest_with(R"("x":"\u12x4")"), "invalid escape at line 1 column 41"},
        {manifest_with("\"x\":\"a\x01\""),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 37"},
        {manifest_with(R"("x":[1,])"), "trailing comma at line 1 column 38"},
        {manifest_with(R"("x":{"a":1,})"), "trailing comma at line 1 column 42"},
        {manifest_with(R"("x":{"a" 1})"), "expected `:` at line 1 column 40"},
        {manifest_with(R"("x":{1:1})"), "key must be a string at line 1 column 36"},
        {manifest_with(R"("x":[1 2])"), "expected `,` or `]` at line 1 column 38"},
        {manifest_with(R"("x":{"a":1 2})"), "expected `,` or `}` at line 1 column 42"},
        {manifest_with(R"("x":01)"), "invalid number at line 1 column 36"},
        {manifest_with(R"("x":1.)"), "invalid number at line 1 column 37"},
        {manifest_with(R"("x":tru)"), "expected ident at line 1 column 38"},
        {manifest_with(R"("x":+)"), "expected value at line 1 column 35"},
        {R"({"protocol":1,"render_id":"r","x":[)", "EOF while parsing a list at line 1 column 35"},
        {R"({"protocol":1,"render_id":"r","x":{)",
         "EOF while parsing an object at line 1 column 35"},
        {R"({"protocol":1,"render_id":"r","x":[1,)",
         "EOF while parsing a value at line 1 column 37"},
        {R"({"protocol":1,"render_id":"r","x":{"a":1,)",
         "EOF while parsing a value at line 1 column 41"},
        {R"({"protocol":1,"render_id":"r","x":"ab)",
         "EOF while parsing a string at line 1 column 37"},
        // The name itself is read by the strict rules.
        {manifest_with(R"("\uDC00x":1)"),
         "lone leading surrogate in hex escape at line 1 column 37"},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

// One nested call per level could exhaust the stack at this depth, so the skipping code has to
// keep track of open brackets without calling itself.
TEST(ParseManifestTest, AMillionLevelUnknownMemberIsSkippedWithoutRecursion) {
    constexpr std::size_t LEVELS = 1'000'000;
    std::string arrays;
    // Two brackets per level, plus 64 bytes for the rest, which takes 38.
    arrays.reserve(2 * LEVELS + 64);
    // The deep member stands between the two required ones here, so render_id is found only if
    // reading goes on at the right byte after it.
    arrays.append(R"({"protocol":1,"deep":)");
    arrays.append(LEVELS, '[');
    arrays.append(LEVELS, ']');
    arrays.append(R"(,"render_id":"r"})");
    EXPECT_EQ(read(arrays), "protocol=1 render_id=\"r\"" + DEFAULTS_AFTER_ID);

    std::string objects = R"({"protocol":1,"render_id":"r","deep":)";
    // Each level is an object whose k holds the next, and the innermost k holds []. One brace more
    // than there are levels is needed, for the manifest itself.
    for (std::size_t i = 0; i < LEVELS; ++i) objects.append(R"({"k":)");
    objects.append("[]");
    objects.append(LEVELS, '}');
    objects.append("}");
    EXPECT_EQ(read(objects), "protocol=1 render_id=\"r\"" + DEFAULTS_AFTER_ID);

    // The same depth where a value is built stops at the nesting budget.
    std::string profile = R"({"protocol":1,"render_id":"r","profile":)";
    // The brackets are left open: the budget error comes at the 127th of them, before the end of
    // the text is reached. The colon after "profile" is byte 40, so the column is 40 + 127 = 167.
    profile.append(LEVELS, '[');
    EXPECT_EQ(read(profile), "recursion limit exceeded at line 1 column 167");
}

// The budget of 127 open brackets covers the manifest's own, whether { or [, and leaves 126 for
// the profile. The refused column is the length of what comes before the profile plus 127: 40 +
// 127 = 167 in the object form and 14 + 127 = 141 in the positional one.
TEST(ParseManifestTest, NestingBudgetIncludesTheManifestItself) {
    auto brackets = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    auto in_object = [&](std::size_t levels) {
        return R"({"protocol":1,"render_id":"r","profile":)" + brackets(levels) + "}";
    };
    // The profile is the fifth field, so four values have to precede it.
    auto in_array = [&](std::size_t levels) {
        return R"([1,"r",1,null,)" + brackets(levels) + "]";
    };
    const std::string deepest_accepted =
        "protocol=1 render_id=\"r\" attempt=1 revision=none profile=" + brackets(126) +
        " clips=[] expected_frames=none output=none "
        "preview=false subtitles=none";
    EXPECT_EQ(read(in_object(126)), deepest_accepted);
    EXPECT_EQ(read(in_object(127)), "recursion limit exceeded at line 1 column 167");
    EXPECT_EQ(read(in_array(126)), deepest_accepted);
    EXPECT_EQ(read(in_array(127)), "recursion limit exceeded at line 1 column 141");
}

// A negative integer is an invalid value, since its kind is right and its range is not; other
// kinds are an invalid type. -0 and 18446744073709551616 are read as doubles and reported as
// floating point, and numbers are shown rewritten, 1e2 as 100.0. A wrong array or object is not
// read: its error sits on the byte before its bracket. A syntax error in the found value wins over
// its type, so 1e999 is out of range, not a wrong kind.
TEST(ParseManifestTest, FieldValuesOfTheWrongKind) {
    auto field = [](const std::string& member) { return manifest_with(member); };
    // Lists of fixed length report too few and too many values differently. source_frames starts
    // at byte 71: [10] is invalid length 1 on its closing bracket at 74, while [10,20,30] is
    // trailing characters on the 3 at 78. [10,20,] is a trailing comma on the bracket at 78, but
    // if the text ends after that comma, the comma itself, byte 77, is called trailing characters.
    // A positional clip works the same way with five places, of which only the first must be
    // there.
    const std::vector<Case> cases = {
        // Unsigned integers. The found value is read whole; the error sits on its last byte.
        {R"({"protocol":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
        {R"({"protocol":-9223372036854775808})",
         "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 32"},
        {R"({"protocol":1.0})",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 15"},
        {R"({"protocol":1e2})",
         "invalid type: floating point `100.0`, expected u64 at line 1 column 15"},
        {R"({"protocol":-0})",
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 14"},
        {R"({"protocol":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 32"},
        {R"({"protocol":-9223372036854775809})",
         "invalid type: floating point `-9.223372036854776e+18`, expected u64 at line 1 column 32"},
        {R"({"protocol":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 15"},
        {R"({"protocol":true})", "invalid type: boolean `true`, expected u64 at line 1 column 16"},
        {R"({"protocol":false})",
         "invalid type: boolean `false`, expected u64 at line 1 column 17"},
        {R"({"protocol":null})", "invalid type: null, expected u64 at line 1 column 16"},
        {R"({"protocol":[1],"render_id":"r"})",
         "invalid type: sequence, expected u64 at line 1 column 12"},
        {R"({"protocol": {"a":1}})", "invalid type: map, expected u64 at line 1 column 13"},
        {R"({"protocol":1e999})", "number out of range at line 1 column 17"},
        {R"({"protocol":"\x"})", "invalid escape at line 1 column 15"},
        {R"({"protocol":nul})", "expected ident at line 1 column 16"},
        {R"({"protocol":})", "expected value at line 1 column 13"},
        {field(R"("attempt":null)"), "invalid type: null, expected u64 at line 1 column 44"},
        {field(R"("revision":-3)"),
         "invalid value: integer `-3`, expected u64 at line 1 column 43"},
        {field(R"("revision":"7")"),
         "invalid type: string \"7\", expected u64 at line 1 column 44"},
        {field(R"("expected_frames":1.5)"),
         "invalid type: floating point `1.5`, expected u64 at line 1 column 51"},
        {field(R"("expected_frames":1e20)"),
         "invalid type: floating point `1e+20`, expected u64 at line 1 column 52"},
        {field(R"("revision":nulL)"), "expected ident at line 1 column 45"},
        {R"({"protocol":1,"render_id":"r","revision":nu)",
         "EOF while parsing a value at line 1 column 43"},
        // Strings.
        {R"({"protocol":1,"render_id":5})",
         "invalid type: integer `5`, expected a string at line 1 column 27"},
        {R"({"protocol":1,"render_id":null})",
         "invalid type: null, expected a string at line 1 column 30"},
        {field(R"("output":["a"])"),
         "invalid type: sequence, expected a string at line 1 column 39"},
        {field(R"("subtitles":{})"), "invalid type: map, expected a string at line 1 column 42"},
        {field(R"("output":1.25)"),
         "invalid type: floating point `1.25`, expected a string at line 1 column 43"},
        // Booleans.
        {field(R"("preview":null)"), "invalid type: null, expected a boolean at line 1 column 44"},
        {field(R"("preview":"yes")"),
         "invalid type: string \"yes\", expected a boolean at line 1 column 45"},
        {field(R"("preview":1)"),
         "invalid type: integer `1`, expected a boolean at line 1 column 41"},
        // Profile: only syntax.
        {field(R"("profile":{"a":1,})"), "trailing comma at line 1 column 48"},
        {field(R"("profile":[1e400])"), "number out of range at line 1 column 46"},
        {field(R"("profile":"\uDC00")"),
         "lone leading surrogate in hex escape at line 1 column 47"},
        // The clip list and its entries.
        {field(R"("clips":null)"), "invalid type: null, expected a sequence at line 1 column 42"},
        {field(R"("clips":{})"), "invalid type: map, expected a sequence at line 1 column 38"},
        {field(R"("clips":"c1")"),
         "invalid type: string \"c1\", expected a sequence at line 1 column 42"},
        {field(R"("clips":["c1"])"),
         "invalid type: string \"c1\", expected struct Clip at line 1 column 43"},
        {field(R"("clips":[5])"),
         "invalid type: integer `5`, expected struct Clip at line 1 column 40"},
        {field(R"("clips":[null])"),
         "invalid type: null, expected struct Clip at line 1 column 43"},
        {field(R"("clips":[{}])"), "missing field `clip_id` at line 1 column 41"},
        {field(R"("clips":[{"clip_id":"a"},{"shot_id":"s"}])"),
         "missing field `clip_id` at line 1 column 70"},
        {field(R"("clips":[[]])"),
         "invalid length 0, expected struct Clip with 5 elements at line 1 column 41"},
        {field(R"("clips":[["c",null,null,null,null,1]])"),
         "trailing characters at line 1 column 65"},
        {field(R"("clips":[["c",null,null,null,null,]])"), "trailing comma at line 1 column 65"},
        {field(R"("clips":[{"clip_id":"c"},])"), "trailing comma at line 1 column 56"},
        {field(R"("clips":[{"clip_id":"c"} {"clip_id":"d"}])"),
         "expected `,` or `]` at line 1 column 56"},
        {field(R"("clips":[,])"), "expected value at line 1 column 40"},
        {R"({"protocol":1,"render_id":"r","clips":[)",
         "EOF while parsing a list at line 1 column 39"},
        {R"({"protocol":1,"render_id":"r","clips":[{"clip_id":"c"})",
         "EOF while parsing a list at line 1 column 54"},
        {R"({"protocol":1,"render_id":"r","clips":[{"clip_id":"c"},)",
         "EOF while parsing a value at line 1 column 55"},
        // Clip fields.
        {field(R"("clips":[{"clip_id":7}])"),
         "invalid type: integer `7`, expected a string at line 1 column 51"},
        {field(R"("clips":[{"clip_id":"c","shot_id":1}])"),
         "invalid type: integer `1`, expected a string at line 1 column 65"},
        {field(R"("clips":[{"clip_id":"c","source":true}])"),
         "invalid type: boolean `true`, expected a string at line 1 column 67"},
        {field(R"("clips":[{"clip_id":"c","duration_frames":"x"}])"),
         "invalid type: string \"x\", expected u64 at line 1 column 75"},
        // Frame pairs.
        {field(R"("clips":[{"clip_id":"c","source_frames":5}])"),
         "invalid type: integer `5`, expected an array of length 2 at line 1 column 71"},
        {field(R"("clips":[{"clip_id":"c","source_frames":{}}])"),
         "invalid type: map, expected an array of length 2 at line 1 column 70"},
        {field(R"("clips":[{"clip_id":"c","source_frames":[]}])"),
         "invalid length 0, expected an array of length 2 at line 1 column 72"},
        {field(R"("clips":[{"clip_id":"c","source_frames":[10]}])"),
         "invalid length 1, expected an array of length 2 at line 1 column 74"},
        {field(R"("clips":[{"clip_id":"c","source_frames":[10,20,30]}])"),
         "trailing characters at line 1 column 78"},
        {field(R"("clips":[{"clip_id":"c","source_frames":[10,20,]}])"),
         "trailing comma at line 1 column 78"},
        {field(R"("clips":[{"clip_id":"c","source_frames":[10,20 }])"),
         "trailing characters at line 1 column 78"},
        {field(R"("clips":[{"clip_id":"c","source_frames":[-1,5]}])"),
         "invalid value: integer `-1`, expected u64 at line 1 column 73"},
        {field(R"("clips":[{"clip_id":"c","source_frames":[1,[2]]}])"),
         "invalid type: sequence, expected u64 at line 1 column 73"},
        {field(R"("clips":[{"clip_id":"c","source_frames":[10 20]}])"),
         "expected `,` or `]` at line 1 column 75"},
        {R"({"protocol":1,"render_id":"r","clips":[{"clip_id":"c","source_frames":[10,20)",
         "EOF while parsing a list at line 1 column 76"},
        {R"({"protocol":1,"render_id":"r","clips":[{"clip_id":"c","source_frames":[10,20,)",
         "trailing characters at line 1 column 77"},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

// A missing field is reported on the closing brace, protocol before render_id when both are
// absent. A repeated one is reported once its name is read, before its value or even its colon:
// clips given again as 1 is a duplicate and not a type error. Null counts as given, so output as
// null and then as a path is a duplicate too.
TEST(ParseManifestTest, MissingAndDuplicateFields) {
    const std::vector<Case> cases = {
        {"{}", "missing field `protocol` at line 1 column 2"},
        {R"({"render_id":"r"})", "missing field `protocol` at line 1 column 17"},
        {R"({"protocol":1})", "missing field `render_id` at line 1 column 14"},
        {"{\"protocol\":1,\n}", "trailing comma at line 2 column 1"},
        {"{\"protocol\":1\n\n}", "missing field `render_id` at line 3 column 1"},
        {R"({"Protocol":1,"render_id":"r"})", "missing field `protocol` at line 1 column 30"},
        // Placed after the repeated name and its white space, or on a closing brace next.
        {R"({"protocol":1,"protocol":1,"render_id":"r"})",
         "duplicate field `protocol` at line 1 column 24"},
        {R"({"protocol":1,"protocol"  :1})", "duplicate field `protocol` at line 1 column 26"},
        {"{\"protocol\":1,\"protocol\"\n:1}", "duplicate field `protocol` at line 2 column 0"},
        {R"({"protocol":1,"protocol" })", "duplicate field `protocol` at line 1 column 26"},
        {R"({"protocol":1,"protocol")", "duplicate field `protocol` at line 1 column 24"},
        {R"({"protocol":1,"protocol" x)", "duplicate field `protocol` at line 1 column 25"},
        {manifest_with(R"("output":null,"output":"a.mp4")"),
         "duplicate field `output` at line 1 column 52"},
        {manifest_with(R"("render_id":"r")"), "duplicate field `render_id` at line 1 column 41"},
        {manifest_with(R"("attempt":1,"attempt":1)"),
         "duplicate field `attempt` at line 1 column 51"},
        {manifest_with(R"("revision":1,"revision":1)"),
         "duplicate field `revision` at line 1 column 53"},
        {manifest_with(R"("profile":1,"profile":1)"),
         "duplicate field `profile` at line 1 column 51"},
        {manifest_with(R"("clips":[],"clips":1)"), "duplicate field `clips` at line 1 column 48"},
        {manifest_with(R"("expected_frames":1,"expected_frames":1)"),
         "duplicate field `expected_frames` at line 1 column 67"},
        {manifest_with(R"("preview":true,"preview":1)"),
         "duplicate field `preview` at line 1 column 54"},
        {manifest_with(R"("subtitles":null,"subtitles":1)"),
         "duplicate field `subtitles` at line 1 column 58"},
        {manifest_with(R"("\u0070rotocol":2)"), "duplicate field `protocol` at line 1 column 45"},
        {manifest_with(R"("clips":[{"clip_id":"a","clip_id":"b"}])"),
         "duplicate field `clip_id` at line 1 column 63"},
        {manifest_with(R"("clips":[{"clip_id":"a","shot_id":null,"shot_id":"s"}])"),
         "duplicate field `shot_id` at line 1 column 78"},
        {manifest_with(R"("clips":[{"clip_id":"a","source":"s","source":"s"}])"),
         "duplicate field `source` at line 1 column 75"},
        {manifest_with(R"("clips":[{"clip_id":"a","source_frames":[1,2],"source_frames":1}])"),
         "duplicate field `source_frames` at line 1 column 91"},
        {manifest_with(R"("clips":[{"clip_id":"a","duration_frames":1,"duration_frames":1}])"),
         "duplicate field `duration_frames` at line 1 column 91"},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

// The first problem in the text ends the read: in " 5 x" the 5 is a type error at byte 2, and the
// x behind it is not reported.
TEST(ParseManifestTest, DocumentLevelErrors) {
    // All ten fields in positional form, 42 bytes, without the closing bracket, so that rows can
    // add their own ending. The first 32 bytes stop just before preview, where one row puts a 1
    // instead.
    const std::string ten = R"([1,"r",1,null,null,[],null,null,false,null)";
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n", "EOF while parsing a value at line 2 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"x", "expected value at line 1 column 1"},
        {" 5 x", "invalid type: integer `5`, expected struct Manifest at line 1 column 2"},
        {"\"m\"", "invalid type: string \"m\", expected struct Manifest at line 1 column 3"},
        {"null", "invalid type: null, expected struct Manifest at line 1 column 4"},
        {"-1.5",
         "invalid type: floating point `-1.5`, expected struct Manifest at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {R"({"protocol":1,"render_id":"r"} x)", "trailing characters at line 1 column 32"},
        {R"({"protocol":1,"render_id":"r"}{"protocol":1,"render_id":"r"})",
         "trailing characters at line 1 column 31"},
        {R"([1,"r"]])", "trailing characters at line 1 column 8"},
        // Object form syntax.
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"protocol")", "EOF while parsing an object at line 1 column 11"},
        {R"({"protocol":)", "EOF while parsing a value at line 1 column 12"},
        {R"({"protocol":1)", "EOF while parsing an object at line 1 column 13"},
        {R"({"protocol":1,)", "EOF while parsing a value at line 1 column 14"},
        {"{,", "key must be a string at line 1 column 2"},
        {R"({"protocol":1,})", "trailing comma at line 1 column 15"},
        {R"({"protocol":1,2})", "key must be a string at line 1 column 15"},
        {R"({"protocol" 1})", "expected `:` at line 1 column 13"},
        {R"({"x" 1})", "expected `:` at line 1 column 6"},
        {R"({"protocol":1 "render_id":"r"})", "expected `,` or `}` at line 1 column 15"},
        {R"({"protocol":1])", "expected `,` or `}` at line 1 column 14"},
        {R"({"protocol)", "EOF while parsing a string at line 1 column 10"},
        // Positional form.
        {"[]", "invalid length 0, expected struct Manifest with 10 elements at line 1 column 2"},
        {"[1]", "invalid length 1, expected struct Manifest with 10 elements at line 1 column 3"},
        {"[1 \n ]",
         "invalid length 1, expected struct Manifest with 10 elements at line 2 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[,", "expected value at line 1 column 2"},
        {R"([1 "r"])", "expected `,` or `]` at line 1 column 4"},
        {R"(["1","r"])", "invalid type: string \"1\", expected u64 at line 1 column 4"},
        {ten + "]", "protocol=1 render_id=\"r\"" + DEFAULTS_AFTER_ID},
        {ten + ",1]", "trailing characters at line 1 column 44"},
        {ten + ", \"x\"]", "trailing characters at line 1 column 45"},
        {ten + ",]", "trailing comma at line 1 column 44"},
        {ten + ", ]", "trailing comma at line 1 column 45"},
        {ten + ",", "trailing characters at line 1 column 43"},
        {ten + " x", "trailing characters at line 1 column 44"},
        {ten, "EOF while parsing a list at line 1 column 42"},
        {ten.substr(0, 32) + "1]",
         "invalid type: integer `1`, expected a boolean at line 1 column 33"},
        // Positions count bytes: a Chinese character is three columns.
        {"{\"protocol\":1,\"render_id\":\"渲染\",\n\"attempt\":\"二\"}",
         "invalid type: string \"二\", expected u64 at line 2 column 15"},
    };
    for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(ParseManifestTest, FoundStringsShowHiddenCharactersEscaped) {
    const std::vector<Case> cases = {
        {R"(a b)", R"("a b")"},
        {R"(\\ \" \/ ')", R"("\\ \" / '")"},
        {R"(\t\r\n\u0000)", R"("\t\r\n\0")"},
        {R"(\b\f\u001b\u007f\u0085\u009f)", R"("\u{8}\u{c}\u{1b}\u{7f}\u{85}\u{9f}")"},
        {R"(\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000)",
         R"("\u{a0}\u{1680}\u{2000}\u{200a}\u{2028}\u{2029}\u{202f}\u{205f}\u{3000}")"},
        {R"(\u00ad\u0600\u061c\u06dd\u070f\u180e\u200b\u200f\u202a\u202e\u2060\u2064)",
         R"("\u{ad}\u{600}\u{61c}\u{6dd}\u{70f}\u{180e}\u{200b}\u{200f})"
         R"(\u{202a}\u{202e}\u{2060}\u{2064}")"},
        {R"(\u2066\u206f\ufeff\ufff9\ufffb\uDB40\uDC01\uDB40\uDC20\uDB40\uDC7F)",
         R"("\u{2066}\u{206f}\u{feff}\u{fff9}\u{fffb}\u{e0001}\u{e0020}\u{e007f}")"},
        {R"(\ue000\uf8ff\uDB80\uDC00\uDBFF\uDFFD)", R"("\u{e000}\u{f8ff}\u{f0000}\u{10fffd}")"},
        {R"(\ufdd0\ufdef\ufffe\uffff\uD83F\uDFFE\uDBFF\uDFFF)",
         R"("\u{fdd0}\u{fdef}\u{fffe}\u{ffff}\u{1fffe}\u{10ffff}")"},
        {R"(e\u0301\u036f\u1ab0\u1dc0\u20d0\u20ff\ufe00\ufe0f\ufe20\ufe2f)",
         R"("e\u{301}\u{36f}\u{1ab0}\u{1dc0}\u{20d0}\u{20ff}\u{fe00}\u{fe0f}\u{fe20}\u{fe2f}")"},
        // Neighbours of the hidden ranges, and ordinary text, stay as they are.
        {R"(\u007e\u00a1\u00ac\u00ae\u0370\u200e)", "\"~\u00a1\u00ac\u00ae\u0370\\u{200e}\""},
        {R"(\u2010\u2027\u2030\u205e\u2065\u20cf\u2100\ufdcf\ufdf0\ufffd)",
         "\"\u2010\u2027\u2030\u205e\u2065\u20cf\u2100\ufdcf\ufdf0\ufffd\""},
        {R"(中文 é \uD83D\uDE00)", "\"中文 é \U0001F600\""},
    };
    for (const Case& c : cases) {
        // protocol wants a number, so a string there ends up quoted in the error.
        std::string text = R"({"protocol":")" + c.text + "\"}";
        auto result = parse_manifest(text);
        // Asserts, since std::get on the other alternative would throw.
        ASSERT_TRUE(std::holds_alternative<ManifestError>(result)) << c.text;
        std::string reason = std::get<ManifestError>(result).reason;
        // The reason alone is compared, as the column changes with the length of the row.
        EXPECT_EQ(reason, "invalid type: string " + c.expected + ", expected u64") << c.text;
    }
}

// Strings that need no decoding are not copied out of the text that the manifest keeps. Those with
// an escape have to be held elsewhere, because their decoded bytes do not occur in it. Code that
// keeps such a view must therefore keep the manifest's storage alive as well.
TEST(ParseManifestTest, StringsWithoutEscapesAreViewsOfTheText) {
    auto result = parse_manifest(R"([1,"plain",1,null,null,[["c\u0031","s"]],null,"o\n.mp4"])");
    ASSERT_TRUE(std::holds_alternative<Manifest>(result));
    const Manifest& m = std::get<Manifest>(result);
    const std::string& text = m.storage->text;
    // True when the whole of s lies inside text. std::less_equal is used because <= on pointers
    // into different arrays has no specified result, and a decoded string is just that case.
    auto in_text = [&](std::string_view s) {
        return std::less_equal<const char*>()(text.data(), s.data()) &&
               std::less_equal<const char*>()(s.data() + s.size(), text.data() + text.size());
    };
    EXPECT_TRUE(in_text(m.render_id));
    EXPECT_TRUE(in_text(*m.clips.at(0).shot_id));
    EXPECT_FALSE(in_text(m.clips.at(0).clip_id));
    EXPECT_EQ(m.clips.at(0).clip_id, "c1");
    EXPECT_FALSE(in_text(*m.output));
    EXPECT_EQ(*m.output, "o\n.mp4");
    // The views survive the manifest being moved.
    Manifest moved = std::move(std::get<Manifest>(result));
    // m and text still refer to the manifest that was moved from, so only moved is read here. The
    // storage is reached through a pointer, so the bytes that the views point to need not move
    // with the manifest.
    EXPECT_EQ(summary(moved),
              "protocol=1 render_id=\"plain\" attempt=1 revision=none profile=none "
              "clips=[{clip_id=\"c1\" shot_id=\"s\" source=none source_frames=none "
              "duration_frames=none}] expected_frames=none output=\"o\n.mp4\" preview=false "
              "subtitles=none");
}

}  // namespace
}  // namespace teska::manifest
