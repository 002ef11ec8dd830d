#include "probe/prober_command.h"

#include <utility>

namespace teska::probe {

std::string prober_file_argument(const std::string& file) {
    if (file.starts_with('-')) return "./" + file;
    return file;
}

platform::Command prober_command(std::string program, const std::string& file) {
    return platform::Command{
        std::move(program),
        {"-v", "error", "-of", "json", "-show_format", "-show_streams", prober_file_argument(file)},
    };
}

}  // namespace teska::probe
