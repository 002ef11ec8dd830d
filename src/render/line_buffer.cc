/*
 * Keeps one string of bytes and cuts lines from its front by moving start_ forward. After each
 * append, next_line must be called until it gives none. finish then takes what is left at the end
 * of the stream.
 */
#include "render/line_buffer.h"

namespace teska::render {

void LineBuffer::append(std::string_view bytes) {
    if (start_ > 0 && start_ == data_.size()) {
        data_.clear();
        start_ = 0;
    } else if (start_ > MAX_LINE) {
        // Erasing moves the bytes that remain, so it waits until more than MAX_LINE are used up.
        data_.erase(0, start_);
        start_ = 0;
    }
    data_.append(bytes);
}

std::optional<std::string> LineBuffer::next_line() {
    for (;;) {
        std::size_t end = data_.find('\n', start_ + scanned_);
        if (end == std::string::npos) {
            // After "abc" with start_ at 0, the next search begins at byte 3.
            scanned_ = data_.size() - start_;
            if (scanned_ > MAX_LINE) {
                data_.clear();
                start_ = 0;
                scanned_ = 0;
                dropping_ = true;
            }
            return std::nullopt;
        }
        std::size_t begin = start_;
        start_ = end + 1;
        scanned_ = 0;
        if (dropping_) {
            dropping_ = false;
            continue;
        }
        if (end - begin > MAX_LINE) continue;
        // For "ab\r\n" at 0, end goes from 3 to 2 and the line is "ab".
        if (end > begin && data_[end - 1] == '\r') --end;
        return data_.substr(begin, end - begin);
    }
}

std::optional<std::string> LineBuffer::finish() {
    if (dropping_ || start_ == data_.size()) return std::nullopt;
    std::string rest = data_.substr(start_);
    data_.clear();
    start_ = 0;
    scanned_ = 0;
    return rest;
}

}  // namespace teska::render
