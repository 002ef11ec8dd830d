// The example host's display, driven with a fake clock: the figures beside the frames
// (elapsed time, frame rate, time left), the "checking frames" stage once the last frame
// is in, and, without a terminal, one line every few seconds instead of one per event.
// Each case feeds events and clock ticks to the host's own view classes.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "examples/host_support.h"
#include "support/harness.h"

namespace teska::testing {
namespace {

// Reads {"view": "plain"|"bar", "interval" | "width", "steps": [[time, event|"tick"], ...]}
// and prints what the view wrote. The view is made at time 0.
const char* DRIVER = R"(
import io, json, sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
import host
spec = json.load(sys.stdin)
now = [0.0]
out = io.StringIO()
clock = lambda: now[0]
if spec["view"] == "bar":
    view = host.BarView(out, clock=clock, width=spec["width"])
else:
    view = host.PlainView(out, clock=clock, interval=spec["interval"])
for when, step in spec["steps"]:
    now[0] = when
    if step == "tick":
        view.tick()
    else:
        host.show(view, json.dumps(step).encode() + b"\n", None)
sys.stdout.write(out.getvalue())
)";

std::string progress(const char* stage, int done, std::optional<int> total) {
    return std::string(R"({"type":"progress","stage":")") + stage + R"(","frames_done":)" +
           std::to_string(done) + R"(,"frames_total":)" +
           (total ? std::to_string(*total) : "null") + "}";
}

std::string step(double when, const std::string& what) {
    return "[" + std::to_string(when) + "," + what + "]";
}

const std::string TICK = R"("tick")";

class HostDisplay : public PythonHostTest {
  protected:
    RunResult drive(const std::string& view, const std::vector<std::string>& steps) {
        std::string spec = "{" + view + ",\"steps\":[";
        for (std::size_t i = 0; i < steps.size(); ++i) spec += (i ? "," : "") + steps[i];
        spec += "]}";
        return run_program(*python_,
                           {.args = {"-c", DRIVER, SOURCE_DIR + "/examples"}, .input = spec});
    }
};

// A 240-frame render in a log, every 5 s at most. The rate is measured from the first
// encoder report on (108 frames in 5 s: 21.6 fps), so the probes and the encoder's start
// do not count; a tick with nothing new still gives a line once 5 s have passed.
TEST_F(HostDisplay, LogLinesComeEveryIntervalWithTheFigures) {
    RunResult result =
        drive(R"("view":"plain","interval":5)",
              {step(0.1, R"({"type":"accepted","render_id":"r1","attempt":2,"frames_total":240})"),
               step(0.2, progress("validate", 240, 240)), step(1.0, progress("render", 12, 240)),
               step(1.5, progress("render", 24, 240)), step(3.0, TICK),
               step(4.0, progress("render", 60, 240)), step(6.0, progress("render", 120, 240)),
               step(11.5, TICK), step(12.0, progress("render", 240, 240)),
               step(12.5, progress("render", 240, 240)), step(15.0, TICK), step(17.5, TICK),
               step(3725.0, TICK)});
    ASSERT_EQ(result.code, 0) << result.describe();
    EXPECT_EQ(result.out_lines(),
              (std::vector<std::string>{
                  "accepted: render r1, attempt 2, 240 frames expected",
                  "progress validate 240/240 frames (100%)",
                  "progress render 12/240 frames (5%), elapsed 0:01",
                  "progress render 120/240 frames (50%), elapsed 0:06, 21.6 fps, ETA 0:05",
                  "progress render 120/240 frames (50%), elapsed 0:11, 21.6 fps, ETA 0:05",
                  "checking frames: 240 encoded, elapsed 0:12",
                  "checking frames: 240 encoded, elapsed 0:17",
                  "checking frames: 240 encoded, elapsed 1:02:05",
              }))
        << result.describe();
}

// Interval 0 gives one line per event; without a total there is a rate but no ETA and no
// frame check to announce.
TEST_F(HostDisplay, EveryEventWithoutAnIntervalAndNoEtaWithoutATotal) {
    RunResult result = drive(R"("view":"plain","interval":0)",
                             {step(0.5, progress("validate", 0, std::nullopt)),
                              step(1.0, progress("render", 12, std::nullopt)),
                              step(1.0, progress("render", 12, std::nullopt)),
                              step(3.0, progress("render", 24, std::nullopt)), step(9.0, TICK)});
    ASSERT_EQ(result.code, 0) << result.describe();
    EXPECT_EQ(result.out_lines(), (std::vector<std::string>{
                                      "progress validate 0 frames",
                                      "progress render 12 frames, elapsed 0:01",
                                      "progress render 12 frames, elapsed 0:01",
                                      "progress render 24 frames, elapsed 0:03, 6.0 fps",
                                  }))
        << result.describe();
}

// On a terminal the bar keeps its length while the figures appear (90 columns leave it 19),
// shows "check" once the last frame is in, and a tick redraws it with the clock moved on.
TEST_F(HostDisplay, BarShowsTheFiguresAndTheCheckAndMovesWithTheClock) {
    RunResult result =
        drive(R"("view":"bar","width":90)",
              {step(0.2, progress("validate", 100, 100)), step(1.0, progress("render", 10, 100)),
               step(3.0, progress("render", 50, 100)), step(6.0, progress("render", 100, 100)),
               step(8.0, TICK)});
    ASSERT_EQ(result.code, 0) << result.describe();
    std::vector<std::string> draws;
    for (const auto& part : split_lines(replace_all(result.out, "\r", "\n"))) {
        if (!part.empty()) draws.push_back(replace_all(part, "\x1b[K", ""));
    }
    EXPECT_EQ(draws, (std::vector<std::string>{
                         "validate [###################] 100/100 frames (100%)  "
                         "elapsed 0:00                    ",
                         "render   [#------------------] 10/100 frames (10%)    "
                         "elapsed 0:01                    ",
                         "render   [#########----------] 50/100 frames (50%)    "
                         "elapsed 0:03, 20.0 fps, ETA 0:02",
                         "check    [###################] 100/100 frames (100%)  "
                         "checking frames, elapsed 0:06   ",
                         "check    [###################] 100/100 frames (100%)  "
                         "checking frames, elapsed 0:08   ",
                     }))
        << result.describe();
}

}  // namespace
}  // namespace teska::testing
