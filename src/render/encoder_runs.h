#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "events/event_stream.h"
#include "platform/process.h"
#include "render/encoder_log.h"
#include "render/prober_queries.h"
#include "render/progress_relay.h"
#include "render/sound_feed.h"
#include "render/stop.h"

namespace teska::render {

// One encoder of a render.
struct EncoderJob {
    platform::Command command;
    // The prober's count of what it wrote, run as soon as the encoder has
    // ended well; none when it is not counted here.
    std::optional<platform::Command> count;
};

// How a set of encoders is run.
struct EncoderRunSetup {
    unsigned at_once = 1;  // encoders running side by side (their counts run beside them)
    platform::InputMode input = platform::InputMode::Empty;
    ProgressCount progress = ProgressCount::AsReported;
    std::optional<std::uint64_t> expected_frames;  // the events' frames_total
};

// The soundtrack of a chunked run: `parts` make the sound parts one after
// another, beside the encoders, from the start; the soundtrack's encoder,
// started with them, has its standard input fed by `feed`, to which each
// part is handed as soon as the run that made it has ended well.
struct SoundJob {
    platform::Command command;
    std::vector<platform::Command> parts;
    SoundFeed& feed;
};

// What some runs add to the encoders of their jobs.
struct RunExtras {
    std::optional<SoundJob> sound;
    std::uint64_t frames_before = 0;  // where frames_done stands as the run begins
};

// Judges the frame count of what job `job` wrote: nothing when it may be
// used, else why the render ends.
using CountCheck = std::function<std::optional<Stop>(std::size_t job, const FrameCount& count)>;

// Runs the encoders of `jobs`, setup.at_once at a time, relaying their
// progress and logging their diagnostics, and has each job's count taken
// for `check` as soon as its encoder has ended well. Returns nothing
// when every encoder ended with code 0 and every count passed; otherwise why
// the render ends. The first failure ends every other child; all have ended
// when it returns, and the log has been written.
//
// With `extras.sound`, the soundtrack's encoder and the runs of its parts
// are more children of the same run, under the same rules: each must end
// well, the encoder having taken every part. Once every job's encoder has ended, progress events
// keep coming (frames_done as it stands): at each of the soundtrack's reports and as each remaining
// count passes.
std::optional<Stop> run_encoders(std::vector<EncoderJob> jobs, const EncoderRunSetup& setup,
                                 const CountCheck& check, events::EventStream& events,
                                 EncoderLog& log, RunExtras extras = {});

}  // namespace teska::render
