/*
 * Rewrites a relative path that a tool would take for an option or a URL so that it still names
 * the same file.
 */
#include "render/tool_path.h"

namespace teska::render {

std::string path_argument(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::string(path);
    // Without a '/', find returns npos and the whole path counts: "a:b.mov" gets the prefix,
    // "d/a:b.mov" does not.
    std::string_view first_component = path.substr(0, path.find('/'));
    bool misread = path.front() == '-' || first_component.find(':') != std::string_view::npos;
    return misread ? "./" + std::string(path) : std::string(path);
}

}  // namespace teska::render
