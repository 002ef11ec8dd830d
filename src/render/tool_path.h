#pragma once

#include <string>
#include <string_view>

namespace teska::render {

// A file path as it is handed to a tool on its command line. The tools read
// an argument that begins with "-" as an option, and one with a ':' before
// its first '/' as a protocol URL ("a:b.mov", "pipe:1"), not as the file that
// admission found; such a relative path is passed as "./" + path, which names
// the same file. Absolute and ordinary relative paths are unchanged.
std::string path_argument(std::string_view path);

}  // namespace teska::render
