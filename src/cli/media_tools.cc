/*
 * Chooses which program file to start for each of the two media tools from the environment it is
 * given. Both public functions pass their own pair of variable names and a bare program name to
 * lookup(), which returns the first usable value. Nothing is cached or checked for existence here.
 */
#include "cli/media_tools.h"

#include <optional>
#include <string_view>

#include "platform/utf8.h"

namespace teska::cli {

namespace {

// A variable that is present counts, even when empty; one whose value is not
// UTF-8 counts as absent.
std::optional<std::string> usable_variable(const platform::Environment& environment,
                                           std::string_view name) {
    std::optional<std::string_view> value = platform::environment_value(environment, name);
    if (!value || !platform::is_valid_utf8(*value)) return std::nullopt;
    return std::string(*value);
}

std::string lookup(const platform::Environment& environment, std::string_view first,
                   std::string_view second, const char* fallback) {
    // The test is on the optional, not on the text, so an empty value ends the search here.
    if (auto value = usable_variable(environment, first)) return *value;
    if (auto value = usable_variable(environment, second)) return *value;
    return fallback;
}

}  // namespace

std::string MediaTools::encoder_path(const platform::Environment& environment) {
    return lookup(environment, "TESKA_FFMPEG_BIN", "FFMPEG_BIN", "ffmpeg");
}

std::string MediaTools::prober_path(const platform::Environment& environment) {
    return lookup(environment, "TESKA_FFPROBE_BIN", "FFPROBE_BIN", "ffprobe");
}

}  // namespace teska::cli
