/*
 * Builds the prober's command without starting it: logging limited to errors, JSON for format and
 * streams, the file last.
 */
#include "probe/prober_command.h"

#include <utility>

#include "cli/tool_arguments.h"

namespace teska::probe {

platform::Command prober_command(std::string program, const std::string& file) {
    return platform::Command{
        std::move(program),
        {"-v", "error", "-of", "json", "-show_format", "-show_streams",
         cli::file_argument(file, cli::ColonPaths::AsUrls)},
    };
}

}  // namespace teska::probe
