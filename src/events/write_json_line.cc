#include "events/write_json_line.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "json/writer.h"
#include "platform/cancellation.h"

namespace teska::events {

namespace {

std::mutex output_lock;
int output_fd = STDOUT_FILENO;

}  // namespace

bool write_json_line(const json::Value& value) {
    // The whole line goes out in one write of our own buffer: nothing is held
    // in a stdio buffer, and no other output can land inside it.
    std::string line = json::to_compact_text(value);
    line.push_back('\n');
    std::lock_guard<std::mutex> guard(output_lock);
    // Without a cancel signal this waits for a slow host as long as it takes;
    // a cancelled run gives up after a grace, so a host that stopped reading
    // cannot keep it alive.
    return platform::write_all_bounded_after_cancel(output_fd, line.data(), line.size());
}

void set_output_fd_for_testing(int fd) {
    std::lock_guard<std::mutex> guard(output_lock);
    output_fd = fd < 0 ? STDOUT_FILENO : fd;
}

}  // namespace teska::events
