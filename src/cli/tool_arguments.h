#pragma once

#include <string>
#include <string_view>

namespace teska::cli {

// Whether a relative path with a ':' in its first component ("a:b.mov",
// "pipe:1") is handed on as the tools would read it, a protocol URL, or made
// to name the file of that name.
enum class ColonPaths { AsUrls, AsFiles };

// A file path as it is handed to a tool on its command line. A relative path
// that begins with "-" would be read as an option, and (with
// ColonPaths::AsFiles) one with a ':' before its first '/' as a URL; such a
// path is passed as "./" + path, which names the same file. Absolute paths,
// other relative paths and the empty string are unchanged.
std::string file_argument(std::string_view path, ColonPaths colon_paths);

}  // namespace teska::cli
