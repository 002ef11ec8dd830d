/*
 * Turns the encoders' standard error into log lines and progress events. take splits a stream's
 * bytes into lines, take_line logs each one and decides whether it counts, and emit sends the
 * event. The streams share sum_, the frames done so far, and host_gone_, which is set when an
 * event cannot be sent and is never cleared. finish should follow the last take of a stream.
 */
#include "render/progress_relay.h"

#include "events/event_types.h"
#include "json/value.h"
#include "platform/cancellation.h"
#include "platform/utf8.h"
#include "render/frame_number.h"

namespace teska::render {

namespace {

constexpr std::string_view PROGRESS_PREFIX = "frame=";
// The last line of each of the encoder's reports.
constexpr std::string_view REPORT_END_PREFIX = "progress=";

}  // namespace

std::optional<std::uint64_t> parse_progress_frame(std::string_view line) {
    if (!line.starts_with(PROGRESS_PREFIX)) return std::nullopt;
    // For "frame=120" the text "120" is parsed; a line with a space before the prefix was already
    // turned away.
    return parse_frame_number(line.substr(PROGRESS_PREFIX.size()));
}

ProgressRelay::ProgressRelay(std::size_t streams, ProgressCount count,
                             std::optional<std::uint64_t> expected_frames,
                             events::EventStream& events, EncoderLog& log,
                             std::uint64_t frames_before)
    : streams_(streams),
      count_(count),
      expected_frames_(expected_frames),
      events_(events),
      log_(log),
      sum_(frames_before) {
    // Held streams all tick from the start, so their own frame numbers never reach sum_.
    if (count_ == ProgressCount::Held) {
        for (Stream& stream : streams_) stream.ticking = true;
    }
}

void ProgressRelay::tick_on(std::size_t index) { streams_[index].ticking = true; }

void ProgressRelay::tick() {
    // A single run's frame number is its own to report.
    if (host_gone_ || count_ == ProgressCount::None || count_ == ProgressCount::AsReported ||
        platform::cancelled()) {
        return;
    }
    // sum_ is sent unchanged, so repeated ticks show the same number until a part reports more.
    emit(sum_);
}

void ProgressRelay::take(std::size_t index, std::string_view bytes) {
    Stream& stream = streams_[index];
    // Lines of no more use are only drained.
    if (host_gone_ || (!stream.relaying && !log_.active())) return;
    stream.lines.append(bytes);
    while (auto line = stream.lines.next_line()) {
        take_line(stream, *line);
        // An event sent for this line may have failed; the lines still buffered are then left
        // unread.
        if (host_gone_) return;
    }
}

void ProgressRelay::finish(std::size_t index) {
    Stream& stream = streams_[index];
    if (host_gone_) return;
    if (auto last = stream.lines.finish()) take_line(stream, *last);
}

void ProgressRelay::take_line(Stream& stream, const std::string& line) {
    // Logged before any test, so that a line that is not UTF-8, or comes after a cancel, still
    // reaches the log.
    log_.add(line);
    if (!stream.relaying) return;
    if (!platform::is_valid_utf8(line)) {
        // Stops this stream alone; the others go on relaying.
        stream.relaying = false;
        return;
    }
    // Once cancelled, whatever the encoders still report is of no interest.
    if (count_ == ProgressCount::None || platform::cancelled()) return;
    if (stream.ticking) {
        // A report spans several lines, so waiting for its last one gives one event per report.
        if (line.starts_with(REPORT_END_PREFIX)) emit(sum_);
        return;
    }
    auto frame = parse_progress_frame(line);
    if (!frame) return;
    if (auto done = frames_done(stream, *frame)) emit(*done);
}

void ProgressRelay::emit(std::uint64_t frames_done) {
    if (!events_.emit(events::EVENT_PROGRESS,
                      json::Object{{"stage", events::STAGE_RENDER},
                                   {"frames_done", frames_done},
                                   {"frames_total", json::value_or_null(expected_frames_)}})) {
        host_gone_ = true;
    }
}

std::optional<std::uint64_t> ProgressRelay::frames_done(Stream& stream, std::uint64_t frame) {
    // The number passes through as it is, even when lower than the one before, and sum_ is not
    // touched.
    if (count_ == ProgressCount::AsReported) return frame;
    // Parts report side by side; their sum never goes back.
    if (frame <= stream.highest) return std::nullopt;
    // Adds just the stream's gain: with highest 100, frame 130 and sum_ 250, the sum becomes 280.
    // A repeated 130 then gives no event.
    sum_ += frame - stream.highest;
    stream.highest = frame;
    return sum_;
}

}  // namespace teska::render
