#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace teska::platform {

// Paths come from the manifest and may hold a NUL byte; the system would cut
// such a path short, so every call here refuses it instead.

// stat() following symbolic links succeeds.
bool path_exists(std::string_view path);

// Everything before the last path component ("" for a bare file name), with
// the slashes between the two removed: "/x/y.mp4" gives "/x", "/y.mp4" "/".
// Trailing slashes do not make an empty component: "d/e/" gives "d".
std::string parent_directory(std::string_view path);

// Creates the directory and any missing ancestors (mode 0777 less umask).
std::optional<OsError> create_directories(std::string_view path);

// Flushes a directory's entries (after a rename into it); "" is the working
// directory, as parent_directory gives it for a bare file name.
std::optional<OsError> fsync_directory(std::string_view path);

}  // namespace teska::platform
