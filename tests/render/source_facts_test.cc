/*
 * Passes short hand-written prober reports in JSON to read_source_facts and compares the facts it
 * returns with expected values, so no media file is made and no tool is run. The tables hold just
 * the part of a report that varies, and each loop wraps a row into a full report with a "streams"
 * array and an empty "format" object. Every report is parsed on its own, so the rows share no
 * state and their order does not matter. A result is checked for presence before its fields are
 * read.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "render/input_seek.h"

namespace teska::render {
namespace {

// The prober's report read into what decides a clip's chains: the first
// video stream's field order, transfer and range, and the first audio
// stream's channels, as the encoder picks those streams.
TEST(SourceFacts, PictureAndSoundAreReadFromTheFirstStreamOfEachKind) {
    // Rows are filled by position, so a field added anywhere but at the end shifts the values in
    // every row.
    struct Case {
        std::string name;
        std::string streams;  // the "streams" array's members
        Scan scan;
        Transfer transfer;
        bool full_range;
        // 0 stands both for a report without an audio stream and for a count that is not a JSON
        // number, as in the "channels as text" row.
        std::uint64_t channels;
    };
    // In a two-letter field order the second letter, the field shown first, decides the scan: "tb"
    // gives BottomFieldFirst and "bt" gives TopFieldFirst. A row that leaves a member out expects
    // its default: progressive, standard transfer, limited range, no channels.
    const std::vector<Case> cases = {
        {"HD with stereo",
         R"({"codec_type":"video","field_order":"progressive","color_range":"tv","color_transfer":"bt709"},{"codec_type":"audio","channels":2})",
         Scan::Progressive, Transfer::Standard, false, 2},
        {"1080i50, top field first", R"({"codec_type":"video","field_order":"tt"})",
         Scan::TopFieldFirst, Transfer::Standard, false, 0},
        {"stored top first, shown bottom first", R"({"codec_type":"video","field_order":"tb"})",
         Scan::BottomFieldFirst, Transfer::Standard, false, 0},
        {"480i, bottom field first", R"({"codec_type":"video","field_order":"bb"})",
         Scan::BottomFieldFirst, Transfer::Standard, false, 0},
        {"stored bottom first, shown top first", R"({"codec_type":"video","field_order":"bt"})",
         Scan::TopFieldFirst, Transfer::Standard, false, 0},
        {"field order unknown", R"({"codec_type":"video","field_order":"unknown"})",
         Scan::Progressive, Transfer::Standard, false, 0},
        {"PQ, full range, 5.1",
         R"({"codec_type":"video","color_range":"pc","color_transfer":"smpte2084"},{"codec_type":"audio","channels":6})",
         Scan::Progressive, Transfer::Pq, true, 6},
        {"HLG", R"({"codec_type":"video","color_transfer":"arib-std-b67"})", Scan::Progressive,
         Transfer::Hlg, false, 0},
        {"the first of two audio streams",
         R"({"codec_type":"audio","channels":8},{"codec_type":"audio","channels":1})",
         Scan::Progressive, Transfer::Standard, false, 8},
        {"the first of two video streams",
         R"({"codec_type":"video","field_order":"progressive"},{"codec_type":"video","field_order":"tt"})",
         Scan::Progressive, Transfer::Standard, false, 0},
        {"channels as text", R"({"codec_type":"audio","channels":"6"})", Scan::Progressive,
         Transfer::Standard, false, 0},
    };
    // The audio stream stands first here, so the picture flag has to be found on the video stream
    // behind it.
    auto cover = read_source_facts(
        R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","disposition":{"attached_pic":1}}],"format":{}})");
    ASSERT_TRUE(cover);
    EXPECT_TRUE(cover->still);
    // The member is present but 0: its value makes a still, not its presence.
    auto film = read_source_facts(
        R"({"streams":[{"codec_type":"video","disposition":{"attached_pic":0}}],"format":{}})");
    ASSERT_TRUE(film);
    EXPECT_FALSE(film->still);
    for (const Case& c : cases) {
        auto facts = read_source_facts(R"({"streams":[)" + c.streams + R"(],"format":{}})");
        // An empty result must not be dereferenced below, so this ends the whole test and the
        // remaining rows are not run.
        ASSERT_TRUE(facts) << c.name;
        EXPECT_EQ(facts->scan, c.scan) << c.name;
        EXPECT_EQ(facts->transfer, c.transfer) << c.name;
        EXPECT_EQ(facts->full_range, c.full_range) << c.name;
        EXPECT_EQ(facts->audio_channels, c.channels) << c.name;
    }
}

// Only a format whose name says YUV lets the chain leave the scaler's matrix
// out; any other, or none, keeps it.
TEST(SourceFacts, PixelsAreYuvOnlyWhereTheFormatNameSaysSo) {
    // "nv12" and "gray" expect false because the name lacks "yuv", whatever the pixels hold. The
    // last two rows cover a format that is not text and a report without one.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"("pix_fmt":"yuv420p")", true},
        {R"("pix_fmt":"yuvj420p")", true},
        {R"("pix_fmt":"yuv422p10le")", true},
        {R"("pix_fmt":"yuva444p")", true},
        {R"("pix_fmt":"rgb24")", false},
        {R"("pix_fmt":"gbrp")", false},
        {R"("pix_fmt":"nv12")", false},
        {R"("pix_fmt":"gray")", false},
        {R"("pix_fmt":1)", false},
        {R"("field_order":"tt")", false},
    };
    for (const auto& [member, yuv] : cases) {
        // The comma after the codec type is already here, so a row is one bare member without
        // braces.
        auto facts = read_source_facts(R"({"streams":[{"codec_type":"video",)" + member +
                                       R"(}],"format":{}})");
        ASSERT_TRUE(facts) << member;
        EXPECT_EQ(facts->yuv_picture, yuv) << member;
    }
}

// Of several audio tracks the one marked default is used (the first of
// them), else the first; its channels and codec are the ones read.
TEST(SourceFacts, TheSoundIsTheTrackMarkedDefault) {
    struct Case {
        std::string name;
        std::string streams;
        // The stream index counts audio streams only, from 0: in the second row the marked track
        // is third in the report, after a video and an audio stream, yet its index is 1.
        std::uint64_t stream, channels;
        std::string codec;
    };
    // Where a row's streams span two literals, the compiler joins them, and the comma closing the
    // first one separates the JSON objects. In the last row the tracks without a disposition count
    // as unmarked, and the missing codec name reads as empty text.
    const std::vector<Case> cases = {
        {"one track", R"({"codec_type":"audio","codec_name":"aac","channels":2})", 0, 2, "aac"},
        {"the second marked default",
         R"({"codec_type":"video"},{"codec_type":"audio","codec_name":"aac","channels":6,"disposition":{"default":0}},)"
         R"({"codec_type":"audio","codec_name":"pcm_s16le","channels":2,"disposition":{"default":1}})",
         1, 2, "pcm_s16le"},
        {"both marked, the first wins",
         R"({"codec_type":"audio","codec_name":"aac","channels":1,"disposition":{"default":1}},)"
         R"({"codec_type":"audio","codec_name":"ac3","channels":6,"disposition":{"default":1}})",
         0, 1, "aac"},
        {"none marked, the first",
         R"({"codec_type":"audio","codec_name":"aac","channels":1,"disposition":{"default":0}},)"
         R"({"codec_type":"audio","codec_name":"ac3","channels":6,"disposition":{"default":0}})",
         0, 1, "aac"},
        {"the third marked",
         R"({"codec_type":"audio","channels":1},{"codec_type":"audio","channels":2},)"
         R"({"codec_type":"audio","channels":8,"disposition":{"default":1}})",
         2, 8, ""},
    };
    for (const Case& c : cases) {
        auto facts = read_source_facts(R"({"streams":[)" + c.streams + R"(],"format":{}})");
        ASSERT_TRUE(facts) << c.name;
        EXPECT_TRUE(facts->has_audio) << c.name;
        EXPECT_EQ(facts->audio_stream, c.stream) << c.name;
        // Channels and codec must come from the chosen track: the second row expects 2 and
        // "pcm_s16le", not the first track's 6 and "aac".
        EXPECT_EQ(facts->audio_channels, c.channels) << c.name;
        EXPECT_EQ(facts->audio_codec, c.codec) << c.name;
    }
}

}  // namespace
}  // namespace teska::render
