#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace teska::render {

// The encoder's own diagnostics, kept for a host that names a file in
// TESKA_ENCODER_LOG: every line of its standard error but the progress
// reports, at most the last MAX_BYTES of them, appended to that file once the
// encoder has ended. Without the variable nothing is kept or written.
class EncoderLog {
  public:
    static constexpr std::size_t MAX_BYTES = 1024 * 1024;  // line feeds included

    // From TESKA_ENCODER_LOG; inactive when it is unset or empty.
    static EncoderLog from_environment();
    explicit EncoderLog(std::optional<std::string> path) : path_(std::move(path)) {}

    bool active() const { return path_.has_value(); }

    // Keeps a line unless it is a progress report, dropping the oldest lines
    // beyond MAX_BYTES.
    void add(std::string_view line);

    // Appends the kept lines to the file in one write and forgets them. The
    // file is created when missing, also when there is nothing to append; a
    // symbolic link or anything but a regular file is not written to. Failures
    // are not reported: the log is an aid, never a reason for a render to fail.
    void write();

  private:
    std::optional<std::string> path_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
};

// A line of the key=value reports that "-progress" writes ("frame=12",
// "out_time_us=500000", "progress=end", ...).
bool is_progress_report(std::string_view line);

}  // namespace teska::render
