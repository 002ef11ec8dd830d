#include "render/sound_feed.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "render/messages.h"

namespace teska::render {

namespace {

// As much as is read at a time, and so held, of a part.
constexpr std::size_t PIECE = 64 * 1024;

}  // namespace

SoundFeed::SoundFeed(const platform::PrivateDirectory& own, std::vector<std::string> parts)
    : own_(own), parts_(std::move(parts)), ready_(parts_.size(), false) {}

void SoundFeed::part_ready(std::size_t index) {
    if (index < ready_.size()) ready_[index] = true;
}

platform::Feed SoundFeed::next(std::string& bytes) {
    while (!failure_ && next_part_ < parts_.size()) {
        const std::string& name = parts_[next_part_];
        if (!reading_.valid()) {
            if (!ready_[next_part_]) return platform::Feed::More;
            // The part its own chunk's encoder made in the worker's directory.
            reading_.reset(::openat(own_.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!reading_.valid()) return fail(errno);
        }
        const std::size_t start = bytes.size();
        bytes.resize(start + PIECE);
        const long got = platform::read_retrying(reading_.get(), bytes.data() + start, PIECE);
        if (got < 0) {
            bytes.resize(start);
            return fail(errno);
        }
        bytes.resize(start + static_cast<std::size_t>(got));
        if (got > 0) return platform::Feed::More;
        // Read whole: its room on disk is of no more use.
        reading_.reset();
        (void)::unlinkat(own_.fd(), name.c_str(), 0);
        ++next_part_;
    }
    return platform::Feed::Ended;
}

platform::Feed SoundFeed::fail(int error) {
    reading_.reset();
    const platform::OsError os_error = platform::OsError::from_errno(error);
    failure_ = Stop::failed(
        CODE_RENDER_FAILED,
        chunk_read_message(own_.path() + "/" + parts_[next_part_], os_error_message(os_error)));
    return platform::Feed::Ended;
}

}  // namespace teska::render
