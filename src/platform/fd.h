#pragma once

#include <utility>

namespace teska::platform {

// Owns one file descriptor and closes it once. Ownership moves by release():
// whoever clears its copy no longer closes it.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// A pipe whose two ends are close-on-exec from birth; errno on failure.
bool make_pipe(Pipe& pipe, int& error);

// read() retried on EINTR, and waiting for input on a non-blocking descriptor;
// returns the byte count, 0 at the end, -1 with errno on a failure.
long read_retrying(int fd, void* buffer, unsigned long size);
// Writes all of `size` bytes, retrying on EINTR and waiting on a non-blocking
// descriptor; false with errno set on failure.
bool write_all(int fd, const void* data, unsigned long size);

}  // namespace teska::platform
