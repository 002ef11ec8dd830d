/*
 * Feeds short prober reports to read_source_facts and compares the whole SourceFacts that comes
 * back, so a row fails on a wrong field even where its name speaks of another. Each row pairs a
 * report with a value built by facts(), and one loop runs the table. Rows share no state, so their
 * order is free.
 */
#include "render/prober_queries.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace teska::render {
namespace {

// The defaults describe progressive, standard-transfer video without full range, so a row spells
// out only what departs from them. A report that leaves a key out is expected to yield these same
// values.
SourceFacts facts(bool has_audio, std::uint64_t channels, Scan scan = Scan::Progressive,
                  Transfer transfer = Transfer::Standard, bool full_range = false) {
    SourceFacts f;
    f.has_audio = has_audio;
    f.audio_channels = channels;
    f.scan = scan;
    f.transfer = transfer;
    f.full_range = full_range;
    return f;
}

// The prober's report, one line per stream as "-of compact=p=0" prints it,
// read into what decides the clip's chains: the first video stream and the
// first audio stream, as the encoder picks them.
TEST(ReadSourceFacts, TheFirstVideoAndAudioStreamsDecide) {
    struct Case {
        std::string name;
        // Absent and empty are separate inputs with the same expected result.
        std::optional<std::string> report;
        SourceFacts expected;
    };
    // For mixed field orders the second letter decides: tb gives BottomFieldFirst and bt gives
    // TopFieldFirst. An audio stream counts even when its channel count cannot be read, so
    // channels=6x gives has_audio true with 0 channels, not 6.
    const std::vector<Case> cases = {
        {"no report", std::nullopt, facts(false, 0)},
        {"empty", "", facts(false, 0)},
        {"HD with stereo",
         "codec_type=video|field_order=progressive|color_range=tv|color_transfer=bt709\n"
         "codec_type=audio|channels=2\n",
         facts(true, 2)},
        {"1080i50, top field first",
         "codec_type=video|field_order=tt|color_range=tv|color_transfer=bt709\n",
         facts(false, 0, Scan::TopFieldFirst)},
        {"stored top first, shown bottom first", "codec_type=video|field_order=tb\n",
         facts(false, 0, Scan::BottomFieldFirst)},
        {"480i, bottom field first", "codec_type=video|field_order=bb\n",
         facts(false, 0, Scan::BottomFieldFirst)},
        {"stored bottom first, shown top first", "codec_type=video|field_order=bt\n",
         facts(false, 0, Scan::TopFieldFirst)},
        {"field order unknown", "codec_type=video|field_order=unknown\n", facts(false, 0)},
        {"PQ, full range, CR LF",
         "codec_type=video|color_range=pc|color_transfer=smpte2084\r\ncodec_type=audio|"
         "channels=6\r\n",
         facts(true, 6, Scan::Progressive, Transfer::Pq, true)},
        {"HLG", "codec_type=video|color_transfer=arib-std-b67\n",
         facts(false, 0, Scan::Progressive, Transfer::Hlg)},
        {"the first of two audio streams",
         "codec_type=audio|channels=8\ncodec_type=audio|channels=1\n", facts(true, 8)},
        {"the first of two video streams",
         "codec_type=video|field_order=progressive\ncodec_type=video|field_order=tt\n",
         facts(false, 0)},
        {"channels not a number", "codec_type=audio|channels=6x\n", facts(true, 0)},
        {"channels missing", "codec_type=audio\n", facts(true, 0)},
        {"a key that only ends like one", "codec_type=audio|xchannels=6\n", facts(true, 0)},
        {"the word audio is not a stream", "audio\ncodec_type=video|title=audio\n",
         facts(false, 0)},
        {"no final line feed", "codec_type=audio|channels=1", facts(true, 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_source_facts(c.report), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace teska::render
