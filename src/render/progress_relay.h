#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_stream.h"
#include "render/encoder_log.h"
#include "render/line_buffer.h"

namespace teska::render {

// The frame number (see frame_number.h) of a line that begins with "frame="
// exactly.
std::optional<std::uint64_t> parse_progress_frame(std::string_view line);

// What a "progress" event's frames_done says.
enum class ProgressCount {
    AsReported,    // the frame number of the one encoder's last report, as it is
    SumOfHighest,  // over encoders of parts: the sum of the highest each reported
    Held,          // where an earlier run left it, repeated at each of the run's reports
    None,          // nothing: the run reports no progress of its own
};

// Where the encoders' standard error goes, line by line, one stream per
// encoder: every line goes to the log, and each progress report becomes a
// "progress" event. After a line of a stream that is not UTF-8 nothing more
// of that stream is relayed, but it is still read to its end: closing it
// could kill the encoder with a broken pipe over one odd diagnostic line.
// Once a cancel signal has arrived, reports are no longer relayed. Once the
// host is gone, nothing more is taken.
class ProgressRelay {
  public:
    // `frames_before`: where frames_done stands when the run begins (what
    // Held repeats).
    ProgressRelay(std::size_t streams, ProgressCount count,
                  std::optional<std::uint64_t> expected_frames, events::EventStream& events,
                  EncoderLog& log, std::uint64_t frames_before = 0);

    // Bytes of stream `index`, as they arrive.
    void take(std::size_t index, std::string_view bytes);
    // The end of stream `index`: its last line, if it had no line feed.
    void finish(std::size_t index);

    // From now on each report of stream `index` (its "progress=" line, which
    // ends every report) repeats frames_done as it stands: a tool that
    // counts no frames of its own is still seen to be at work.
    void tick_on(std::size_t index);
    // One "progress" event with frames_done as it stands (runs of parts
    // and Held runs only).
    void tick();

    bool host_gone() const { return host_gone_; }

  private:
    struct Stream {
        LineBuffer lines;
        bool relaying = true;
        bool ticking = false;
        std::uint64_t highest = 0;
    };

    void take_line(Stream& stream, const std::string& line);
    std::optional<std::uint64_t> frames_done(Stream& stream, std::uint64_t frame);
    void emit(std::uint64_t frames_done);

    std::vector<Stream> streams_;
    ProgressCount count_;
    std::optional<std::uint64_t> expected_frames_;
    events::EventStream& events_;
    EncoderLog& log_;
    std::uint64_t sum_ = 0;
    bool host_gone_ = false;
};

}  // namespace teska::render
