// The public JSON parsing test suite, read by the worker's reader: every
// y_ text accepted, every n_ text refused. Texts nested beyond the reader's
// budget must be refused for exactly that reason. The i_ texts (huge numbers,
// invalid UTF-8, lone surrogates, deep nesting, byte order marks) are left to
// the implementation: they only have to be read or refused without a crash,
// and a refusal must name a position inside the text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "json/reader.h"
#include "support/harness.h"

namespace teska::json {
namespace {

using teska::testing::read_file;

const std::string SUITE_DIR = std::string(TESKA_TESTDATA_DIR) + "/json-test-suite/test_parsing";

// The deepest bracket nesting of a text, strings skipped. Good enough for
// the suite, whose deep texts are plain runs of brackets.
std::size_t bracket_depth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

struct SuiteFile {
    std::string name;
    std::string text;
};

// The suite's texts whose names start with `prefix` and "_", by name.
std::vector<SuiteFile> suite_files(char prefix) {
    std::vector<SuiteFile> files;
    for (const std::string& name : teska::testing::list_dir(SUITE_DIR)) {
        if (name.size() > 2 && name[0] == prefix && name[1] == '_') {
            files.push_back({name, read_file(SUITE_DIR + "/" + name)});
        }
    }
    return files;
}

class JsonTestSuite : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::is_directory(SUITE_DIR)) {
            GTEST_SKIP() << "JSON test suite not found at " << SUITE_DIR
                         << " (it lives in shared/testdata beside the checkout)";
        }
    }
};

// The outcome the worker's reader must give for a text that the suite says
// is well formed (accepted) or not (refused), by its nesting.
std::string expected_outcome(const SuiteFile& file, bool well_formed) {
    if (bracket_depth(file.text) > MAX_OPEN_BRACKETS) return "refused: recursion limit exceeded";
    return well_formed ? "accepted" : "refused";
}

std::string outcome(const SuiteFile& file, bool keep_reason) {
    auto result = parse_document(file.text);
    auto* error = std::get_if<ReadError>(&result);
    if (error == nullptr) return "accepted";
    if (keep_reason && error->reason == "recursion limit exceeded")
        return "refused: " + error->reason;
    return "refused";
}

TEST_F(JsonTestSuite, AcceptsEveryWellFormedText) {
    auto files = suite_files('y');
    ASSERT_FALSE(files.empty());
    for (const SuiteFile& file : files) {
        EXPECT_EQ(outcome(file, true), expected_outcome(file, true)) << file.name;
    }
}

TEST_F(JsonTestSuite, RefusesEveryMalformedText) {
    auto files = suite_files('n');
    ASSERT_FALSE(files.empty());
    std::size_t refused_for_depth = 0;
    for (const SuiteFile& file : files) {
        std::string expected = expected_outcome(file, false);
        if (expected != "refused") ++refused_for_depth;
        EXPECT_EQ(outcome(file, expected != "refused"), expected) << file.name;
    }
    // The suite has deep texts; make sure the depth rule was exercised.
    EXPECT_GT(refused_for_depth, 0u);
}

TEST_F(JsonTestSuite, ImplementationDefinedTextsDoNotDerailTheReader) {
    auto files = suite_files('i');
    ASSERT_FALSE(files.empty());
    for (const SuiteFile& file : files) {
        auto result = parse_document(file.text);
        auto* error = std::get_if<ReadError>(&result);
        if (error == nullptr) continue;
        std::size_t lines =
            1 + static_cast<std::size_t>(std::count(file.text.begin(), file.text.end(), '\n'));
        EXPECT_FALSE(error->reason.empty()) << file.name;
        EXPECT_LE(error->line, lines) << file.name;
        EXPECT_LE(error->column, file.text.size()) << file.name;
    }
}

// Where the reader's own rules decide an i_ text, the outcome is pinned: an
// underflow reads as zero, an overflow is out of range, surrogates must pair,
// a byte order mark is not white space, and depth has its budget. Invalid
// UTF-8 inside strings is outside the reader's contract and not pinned.
TEST_F(JsonTestSuite, ImplementationDefinedTextsThatTheReaderDecides) {
    struct Decided {
        std::string name;
        std::string expected;
    };
    const std::vector<Decided> cases = {
        {"i_number_double_huge_neg_exp.json", "accepted"},
        {"i_number_real_underflow.json", "accepted"},
        {"i_number_too_big_neg_int.json", "accepted"},
        {"i_number_too_big_pos_int.json", "accepted"},
        {"i_number_very_big_negative_int.json", "accepted"},
        {"i_number_huge_exp.json", "number out of range at line 1 column 136"},
        {"i_number_neg_int_huge_exp.json", "number out of range at line 1 column 9"},
        {"i_number_pos_double_huge_exp.json", "number out of range at line 1 column 10"},
        {"i_number_real_neg_overflow.json", "number out of range at line 1 column 15"},
        {"i_number_real_pos_overflow.json", "number out of range at line 1 column 14"},
        {"i_object_key_lone_2nd_surrogate.json",
         "lone leading surrogate in hex escape at line 1 column 8"},
        {"i_string_1st_surrogate_but_2nd_missing.json",
         "unexpected end of hex escape at line 1 column 9"},
        {"i_string_1st_valid_surrogate_2nd_invalid.json",
         "lone leading surrogate in hex escape at line 1 column 14"},
        {"i_string_incomplete_surrogate_and_escape_valid.json",
         "unexpected end of hex escape at line 1 column 10"},
        {"i_string_inverted_surrogates_U+1D11E.json",
         "lone leading surrogate in hex escape at line 1 column 8"},
        {"i_structure_500_nested_arrays.json", "recursion limit exceeded at line 1 column 128"},
        {"i_structure_UTF-8_BOM_empty_object.json", "expected value at line 1 column 1"},
    };
    for (const Decided& c : cases) {
        std::string text = read_file(SUITE_DIR + "/" + c.name);
        ASSERT_FALSE(text.empty()) << c.name;
        auto result = parse_document(text);
        auto* error = std::get_if<ReadError>(&result);
        EXPECT_EQ(error == nullptr ? "accepted" : error->text(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace teska::json
