#include "platform/os_error.h"

#include <string.h>

namespace teska::platform {

namespace {

// strerror_r comes in two forms depending on the feature macros: the XSI one
// fills the buffer and returns 0, the GNU one returns the text to use (which
// may or may not be the buffer). Overloads pick whichever was declared.
[[maybe_unused]] const char* strerror_result(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerror_result(const char* result, const char*) { return result; }

}  // namespace

std::string describe_os_error(int code) {
    char buffer[256] = {};
    const char* text = strerror_result(::strerror_r(code, buffer, sizeof buffer), buffer);
    std::string description = text != nullptr && text[0] != '\0'
                                  ? std::string(text)
                                  : "Unknown error " + std::to_string(code);
    return description + " (os error " + std::to_string(code) + ")";
}

OsError OsError::from_errno(int code) { return OsError{code, describe_os_error(code)}; }

}  // namespace teska::platform
