/*
 * Sifts the encoder's diagnostic lines from its progress reports and holds the latest in memory
 * until they are appended to the log file. Lines enter one at a time through add, and write
 * empties the store whether or not the file can be opened. The byte count must stay in step with
 * the stored lines, each counted with its line feed. Without a path both calls do nothing.
 */
#include "render/encoder_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "platform/fd.h"

namespace teska::render {

namespace {

constexpr std::array<std::string_view, 11> PROGRESS_KEYS = {
    "frame",    "fps",        "bitrate",     "total_size", "out_time_us", "out_time_ms",
    "out_time", "dup_frames", "drop_frames", "speed",      "progress"};

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "stream_{file}_{stream}_q", the quality of each encoded video stream.
bool is_stream_quality_key(std::string_view key) {
    constexpr std::string_view PREFIX = "stream_";
    constexpr std::string_view SUFFIX = "_q";
    if (!key.starts_with(PREFIX) || !key.ends_with(SUFFIX)) return false;
    // "stream_0_1_q" leaves "0_1". In "stream_q" prefix and suffix share the underscore and the
    // length wraps, but substr clamps it to "q", which is refused for having no underscore.
    std::string_view numbers =
        key.substr(PREFIX.size(), key.size() - PREFIX.size() - SUFFIX.size());
    std::size_t underscore = numbers.find('_');
    return underscore != std::string_view::npos && all_digits(numbers.substr(0, underscore)) &&
           all_digits(numbers.substr(underscore + 1));
}

}  // namespace

bool is_progress_report(std::string_view line) {
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    // The key must match exactly, so a line with spaces before "frame=" is kept.
    std::string_view key = line.substr(0, equals);
    for (std::string_view known : PROGRESS_KEYS) {
        if (key == known) return true;
    }
    return is_stream_quality_key(key);
}

EncoderLog EncoderLog::from_environment() {
    const char* value = std::getenv("TESKA_ENCODER_LOG");
    if (value == nullptr || *value == '\0') return EncoderLog(std::nullopt);
    return EncoderLog(std::string(value));
}

void EncoderLog::add(std::string_view line) {
    if (!active() || is_progress_report(line)) return;
    lines_.emplace_back(line);
    bytes_ += line.size() + 1;
    // A line of MAX_BYTES or more pushes out everything, itself included; the count is then 0, so
    // the loop ends before front() could meet an empty deque.
    while (bytes_ > MAX_BYTES) {
        bytes_ -= lines_.front().size() + 1;
        lines_.pop_front();
    }
}

void EncoderLog::write() {
    if (!active()) return;
    std::string text;
    text.reserve(bytes_);
    for (const std::string& line : lines_) {
        text.append(line);
        text.push_back('\n');
    }
    lines_.clear();
    bytes_ = 0;
    // Non-blocking, so that a FIFO without a reader cannot stall the render;
    // it is refused below like every other file that is not a regular one.
    platform::UniqueFd fd(::open(
        path_->c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644));
    if (!fd.valid()) return;
    struct stat info {};
    // Checked on the open descriptor, so the file examined is the one written to.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || text.empty()) return;
    (void)platform::write_all(fd.get(), text.data(), text.size());
}

}  // namespace teska::render
