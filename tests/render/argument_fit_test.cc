// Whether the single run's command fits the system's limits, judged before
// the audio probes have chosen each clip's sound chain.

#include "render/argument_fit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/system_limits.h"
#include "render/encoder_command.h"

namespace teska::render {
namespace {

const RenderProfile PROFILE{640, 360, 25, 1};

std::vector<ClipPlan> timeline(std::size_t clips, std::optional<std::string_view> source,
                               AudioSource audio) {
    std::vector<ClipPlan> plans(clips);
    for (std::size_t i = 0; i < clips; ++i) {
        plans[i].index = i;
        plans[i].source = source;
        plans[i].start_frame = 10;
        plans[i].frame_count = 25;
        plans[i].end_frame = 35;
        plans[i].start_seconds = 0.4;
        plans[i].duration_seconds = 1;
        plans[i].audio = source ? audio : AudioSource::Silence;
    }
    return plans;
}

std::size_t graph_length(std::size_t clips, AudioSource audio) {
    return build_filter_graph(PROFILE, timeline(clips, "s.mov", audio), std::nullopt).graph.size();
}

// The fewest clips whose graph, with every chain as `audio`, no longer fits
// in one argument.
std::size_t clips_past_the_limit(AudioSource audio) {
    std::size_t clips = 1;
    while (graph_length(clips, audio) <= platform::max_argument_length()) clips *= 2;
    std::size_t low = clips / 2;
    while (low + 1 < clips) {
        std::size_t middle = (low + clips) / 2;
        (graph_length(middle, audio) <= platform::max_argument_length() ? low : clips) = middle;
    }
    return clips;
}

TEST(SingleRunArgumentFit, JudgesEveryClipWithBothOfItsSoundChains) {
    // Between these two sizes the graph fits with silence for every source
    // and not with every source's own sound: only the probes can tell.
    const std::size_t loud_limit = clips_past_the_limit(AudioSource::Source);
    const std::size_t quiet_limit = clips_past_the_limit(AudioSource::Silence);
    ASSERT_LT(loud_limit, quiet_limit);
    const std::string long_path(platform::max_argument_length() + 1, 'p');
    struct Case {
        std::string name;
        std::size_t clips;
        std::optional<std::string_view> source;  // of every clip; none: placeholders
        ArgumentFit fit;
    };
    const std::vector<Case> cases = {
        {"a short timeline", 10, "s.mov", ArgumentFit::Fits},
        {"just short of the limit with every sound", loud_limit - 1, "s.mov", ArgumentFit::Fits},
        {"past it with every sound, short of it with none", loud_limit, "s.mov",
         ArgumentFit::DependsOnProbes},
        {"just short of the limit with silence", quiet_limit - 1, "s.mov",
         ArgumentFit::DependsOnProbes},
        {"past the limit even with silence", quiet_limit, "s.mov", ArgumentFit::DoesNotFit},
        // Placeholders have one sound chain only: the probes change nothing.
        {"placeholders past where sources would depend on the probes", loud_limit, std::nullopt,
         ArgumentFit::Fits},
        {"a source path longer than one argument may be", 1, long_path, ArgumentFit::DoesNotFit},
    };
    for (const Case& c : cases) {
        // The fit is judged on plans made without sound, as before the probes.
        std::vector<ClipPlan> plans = timeline(c.clips, c.source, AudioSource::Silence);
        EXPECT_EQ(single_run_argument_fit("ffmpeg", PROFILE, plans, std::nullopt, "/dev/fd/3"),
                  c.fit)
            << c.name << " (" << c.clips << " clips)";
    }
}

TEST(CommandFits, OneArgumentAndAllOfThem) {
    const std::size_t one = platform::max_argument_length();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"short", {"-i", "a.mov"}, true},
        {"one argument at the limit", {std::string(one, 'a')}, true},
        {"one argument past it", {std::string(one + 1, 'a')}, false},
        {"many arguments, none too long, together too many",
         std::vector<std::string>(platform::argument_space() / one + 1, std::string(one, 'a')),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(command_fits(platform::Command{"ffmpeg", c.args}), c.fits) << c.name;
    }
}

}  // namespace
}  // namespace teska::render
