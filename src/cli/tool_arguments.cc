#include "cli/tool_arguments.h"

namespace teska::cli {

std::string file_argument(std::string_view path, ColonPaths colon_paths) {
    if (path.empty() || path.front() == '/') return std::string(path);
    const std::string_view first_component = path.substr(0, path.find('/'));
    const bool read_as_option = path.front() == '-';
    const bool read_as_url =
        colon_paths == ColonPaths::AsFiles && first_component.find(':') != std::string_view::npos;
    if (read_as_option || read_as_url) return "./" + std::string(path);
    return std::string(path);
}

}  // namespace teska::cli
