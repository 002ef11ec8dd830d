#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace teska::platform {
namespace {

TEST(Utf8Validation, Table) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii text", true},
        {std::string("nul\0inside", 10), true},
        {"\xC2\x80", true},               // U+0080
        {"\xDF\xBF", true},               // U+07FF
        {"\xE0\xA0\x80", true},           // U+0800
        {"\xED\x9F\xBF", true},           // U+D7FF, last before the surrogates
        {"\xEE\x80\x80", true},           // U+E000, first after them
        {"\xEF\xBF\xBF", true},           // U+FFFF
        {"\xF0\x90\x80\x80", true},       // U+10000
        {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
        {"中文 \xF0\x9F\x98\x80", true},  // CJK and an emoji
        {"\x80", false},                  // lone continuation byte
        {"\xBF", false},
        {"\xC0\x80", false},          // overlong NUL
        {"\xC1\xBF", false},          // overlong
        {"\xE0\x80\x80", false},      // overlong 3-byte
        {"\xE0\x9F\xBF", false},      // overlong 3-byte
        {"\xF0\x80\x80\x80", false},  // overlong 4-byte
        {"\xF0\x8F\xBF\xBF", false},  // overlong 4-byte
        {"\xED\xA0\x80", false},      // U+D800 surrogate
        {"\xED\xBF\xBF", false},      // U+DFFF surrogate
        {"\xF4\x90\x80\x80", false},  // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\xFE", false},
        {"\xC3", false},              // truncated 2-byte
        {"\xE2\x82", false},          // truncated 3-byte
        {"\xF0\x9F\x98", false},      // truncated 4-byte
        {"\xC3Z", false},             // continuation missing
        {"\xE2\x82\xAC\xAC", false},  // one continuation too many
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8Validation, InvalidByteAtEveryPositionOfALongText) {
    // Moves a bad byte across the eight-byte blocks of the ASCII fast path.
    const std::string base(40, 'a');
    for (std::size_t at = 0; at < base.size(); ++at) {
        for (const std::string& bad :
             {std::string("\xFF"), std::string("\xC0\x80"), std::string("\xED\xA0\x80")}) {
            const std::string text = base.substr(0, at) + bad + base.substr(at);
            EXPECT_FALSE(is_valid_utf8(text))
                << "at " << at << ": " << testing::PrintToString(text);
        }
        const std::string good = base.substr(0, at) + "\xE4\xB8\xAD" + base.substr(at);
        EXPECT_TRUE(is_valid_utf8(good)) << "at " << at;
    }
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
    // Expected texts hold U+FFFD as the character itself.
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"valid 中文 \xF0\x9F\x98\x80", "valid 中文 \xF0\x9F\x98\x80"},
        {"\xF0\x80\x80", "���"},       // F0 cannot go on with 80
        {"\xF0\x9F\x98Z", "�Z"},       // one truncated sequence
        {"\xED\xA0\x80", "���"},       // surrogate: ED cannot go on with A0
        {"\xC0\xAF", "��"},            // C0 never starts a sequence
        {"\xF4\x90\x80\x80", "����"},  // above U+10FFFF
        {"\xE2\x82", "�"},             // truncated at the end
        {"a\xC3", "a�"},
        {"\xFF\xFE", "��"},
        {"\x80\x80\x80", "���"},
        {"\xE2\x82\xAC\xAC", "\xE2\x82\xAC�"},
        // The mixed example of the Unicode standard:
        // 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64
        {"a\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a���b�c��d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"   ", ""},
        {"x", "x"},
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\xE3\x80\x80中文\xE3\x80\x80", "中文"},                    // U+3000
        {"\xC2\x85x\xC2\x85", "x"},                                  // U+0085
        {"\xC2\xA0\xE1\x9A\x80\xE2\x80\x80 x", "x"},                 // U+00A0 U+1680 U+2000
        {"x\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9", "x"},              // U+200A U+2028 U+2029
        {"\xE2\x80\xAF\xE2\x81\x9Fx", "x"},                          // U+202F U+205F
        {"line one\n line two\n", "line one\n line two"},            // interior breaks stay
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not
        {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                          // U+180E is not
        {"\xC2\xA1", "\xC2\xA1"},                                    // U+00A1 is not
        {" \xE2\x80\x80\xE2\x80\x80 ", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed) << testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace teska::platform
