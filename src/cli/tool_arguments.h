#pragma once

#include <string>
#include <string_view>

namespace teska::cli {

// Whether a relative path that names a file would be read by the tools as a
// protocol URL instead: one with a ':' in its first component ("a:b.mov",
// "http://host/x", "file:s.srt"), or one that begins with "subfile," and holds
// a ':' further on (the subfile protocol's own form). Absolute paths never are.
bool read_as_url(std::string_view path);

// Whether a relative path that read_as_url() ("a:b.mov", "pipe:1") is handed
// on as the tools would read it, a protocol URL, or made to name the file of
// that name.
enum class ColonPaths { AsUrls, AsFiles };

// A file path as it is handed to a tool on its command line. A relative path
// that begins with "-" would be read as an option, and (with
// ColonPaths::AsFiles) one that read_as_url() as a URL; such a path is passed
// as "./" + path, which names the same file. Absolute paths, other relative
// paths and the empty string are unchanged.
std::string file_argument(std::string_view path, ColonPaths colon_paths);

// Whether the encoder's image reader would take this input argument for a
// numbered sequence instead of one file ("img%03d.png" read as img000.png,
// img001.png, ...): its extension is one the reader claims by name and it
// holds exactly one %d field (with optional width, "%%" standing for '%').
// Such an input needs "-pattern_type none" to be read as the file it names.
bool read_as_image_sequence(std::string_view argument);

}  // namespace teska::cli
