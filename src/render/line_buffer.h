#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace teska::render {

// Cuts a byte stream into lines. A line ends at a line feed; the line feed
// and one carriage return right before it are removed. The partial last line
// is kept until more bytes arrive or the stream ends. A line that grows past
// MAX_LINE bytes without a line feed is dropped whole (nothing a tool says
// in one line is worth unbounded memory); reading resumes after its end.
class LineBuffer {
  public:
    static constexpr std::size_t MAX_LINE = 64 * 1024;

    void append(std::string_view bytes);

    // The next complete line, or none until more bytes arrive.
    std::optional<std::string> next_line();

    // At the end of the stream: the last line when it had no line feed.
    std::optional<std::string> finish();

    // Bytes kept for lines not yet handed out; never much above MAX_LINE.
    std::size_t held() const { return data_.size() - start_; }

  private:
    std::string data_;
    std::size_t start_ = 0;    // first byte not yet handed out
    std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
    bool dropping_ = false;    // inside an over-long line: skip to its end
};

}  // namespace teska::render
