#pragma once

#include <string>

namespace teska::platform {

// An operating-system failure as it is reported: the system's description of
// the error number followed by " (os error N)", e.g.
// "No such file or directory (os error 2)". `code` is 0 for a failure that
// has no error number; `message` then says what went wrong.
struct OsError {
    int code = 0;
    std::string message;

    static OsError from_errno(int code);
    static OsError without_code(std::string message) { return OsError{0, std::move(message)}; }
};

std::string describe_os_error(int code);

}  // namespace teska::platform
