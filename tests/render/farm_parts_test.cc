// The pure pieces of the farm steps: the record of a chunk's check and the fingerprint of
// what a chunk is made from.

#include "render/farm_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.h"
#include "manifest/manifest.h"
#include "render/farm_timeline.h"

namespace teska::render {
namespace {

// Checks three steps that need no encoder: turning a chunk's record into text and back,
// fingerprinting a chunk, and cutting a manifest into chunks. The record built here is the one
// valid sample, and the first test damages its text in several ways to see each refused. The
// fingerprint test sends manifests through farm_timeline and then chunk_fingerprint, comparing
// chunk 1 of each changed manifest with the same chunk of an unchanged one. The last test looks at
// the cut itself.
PartRecord sample_record() {
    return PartRecord{"0123456789abcdef",
                      3,
                      7,
                      264,
                      FileStamp{64768, 1234567, 99999, 1797832900, 5},
                      FileStamp{64768, 1234568, 123456, 1797832901, -1}};
}

TEST(FarmRecords, ARecordReadsBackAsWrittenAndNothingElseIsTaken) {
    EXPECT_EQ(read_record(record_text(sample_record())), sample_record());
    std::string text = record_text(sample_record());
    // The text to replace must occur in the record: find would otherwise give npos and replace
    // would throw, so a change in the written format cannot leave a case testing an undamaged
    // record. Only the first match changes, which is why the size case names the first stamp's
    // 99999.
    auto replaced = [&text](const std::string& from, const std::string& to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a failure record", failure_text(FailureRecord{3, "RENDER_FAILED", "x"})},
        {"another version", replaced("\"version\":1", "\"version\":2")},
        {"no plan", replaced("\"plan\":\"0123456789abcdef\",", "")},
        {"a negative frame count", replaced("\"frames\":264", "\"frames\":-264")},
        {"a size as text", replaced("\"size\":99999", "\"size\":\"99999\"")},
        {"cut short", text.substr(0, text.size() / 2)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_record(c.text), std::nullopt) << c.name << ": " << c.text;
    }
    auto failure = read_failure(failure_text(FailureRecord{3, "RENDER_FAILED", "ffmpeg 退出码"}));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->chunk, 3u);
    EXPECT_EQ(failure->message, "ffmpeg 退出码");
    // The refusal holds in both directions: a check's record is not taken for a failure, just as
    // the first case above is not taken for a check.
    EXPECT_EQ(read_failure(text), std::nullopt);
}

// Six clips in chunks of two: a chunk's fingerprint changes with anything its file depends
// on (its clips' sources and windows, the profile, its place), and with nothing else (the
// attempt, other chunks' clips that leave its place alone).
TEST(FarmFingerprint, FollowsWhatTheChunkIsMadeFrom) {
    // Clips hold views of their text, so strings built here are handed to the manifest to keep;
    // the literals assigned by the cases below need no keeping.
    auto manifest = [](auto change) {
        manifest::Manifest m;
        m.render_id = "r";
        for (int i = 0; i < 6; ++i) {
            manifest::Clip clip;
            clip.clip_id = m.keep("c" + std::to_string(i));
            clip.source = m.keep("/s/" + std::to_string(i) + ".mp4");
            clip.source_frames = std::array<std::uint64_t, 2>{0, 24};
            m.clips.push_back(clip);
        }
        change(m);
        return m;
    };
    // The timeline is cut anew from the manifest given, so a change in an earlier clip can reach
    // chunk k through its start.
    auto print = [](const manifest::Manifest& m, std::size_t k) {
        return chunk_fingerprint(m, farm_timeline(m, "2"), k);
    };
    manifest::Manifest base = manifest([](manifest::Manifest&) {});
    // The cases rely on this cut: with two clips each, chunk 1 holds clips 2 and 3, and clip 5
    // falls in chunk 2.
    ASSERT_EQ(farm_timeline(base, "2").chunks.size(), 3u);
    struct Case {
        const char* name;
        manifest::Manifest changed;
        bool chunk1_differs;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"another attempt", manifest([](manifest::Manifest& m) { m.attempt = 2; }), false});
    cases.push_back({"a later clip's source",
                     manifest([](manifest::Manifest& m) { m.clips[5].source = "/s/x.mp4"; }),
                     false});
    cases.push_back({"its own clip's source",
                     manifest([](manifest::Manifest& m) { m.clips[2].source = "/s/x.mp4"; }),
                     true});
    cases.push_back({"its own clip's window", manifest([](manifest::Manifest& m) {
                         m.clips[3].source_frames = std::array<std::uint64_t, 2>{1, 24};
                     }),
                     true});
    // Clip 0 shrinks from 24 frames to 23, so chunk 1 starts at frame 47 instead of 48 although
    // its own clips are untouched.
    cases.push_back({"an earlier clip's length (its place)", manifest([](manifest::Manifest& m) {
                         m.clips[0].source_frames = std::array<std::uint64_t, 2>{0, 23};
                     }),
                     true});
    cases.push_back({"the picture size", manifest([](manifest::Manifest& m) {
                         m.profile = json::Value(json::Object{{"width", 640U}, {"height", 360U}});
                     }),
                     true});
    for (const auto& c : cases) {
        // Comparing the inequality with the flag tests both directions: a fingerprint that changes
        // needlessly fails as surely as one that misses a change.
        EXPECT_EQ(print(c.changed, 1) != print(base, 1), c.chunk1_differs) << c.name;
    }
}

// Without TESKA_CHUNK_CLIPS the chunks are the profile's default clip count (25 at
// 1280x720), whatever the cores or memory of the machine that cuts them.
TEST(FarmTimeline, CutsByClipCountAloneWithoutTheVariable) {
    manifest::Manifest m;
    m.render_id = "r";
    for (int i = 0; i < 30; ++i) {
        manifest::Clip clip;
        clip.clip_id = m.keep("c" + std::to_string(i));
        clip.source = m.keep("/s/" + std::to_string(i) + ".mp4");
        clip.source_frames = std::array<std::uint64_t, 2>{0, 500};
        m.clips.push_back(clip);
    }
    // nullopt stands for the unset variable. Thirty clips give a full chunk of 25 and a rest of 5,
    // and the second chunk starts at frame 25 * 500 = 12500.
    FarmTimeline timeline = farm_timeline(m, std::nullopt);
    ASSERT_EQ(timeline.chunks.size(), 2u);
    EXPECT_EQ(timeline.chunks[0].count, 25u);
    EXPECT_EQ(timeline.chunks[1].first, 25u);
    EXPECT_EQ(timeline.chunks[1].start_frame, 25u * 500u);
}

}  // namespace
}  // namespace teska::render
