#include "cli/media_tools.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/utf8.h"

namespace teska::cli {

namespace {

// A variable that is present counts, even when empty; one whose value is not
// UTF-8 counts as absent.
std::optional<std::string> usable_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string_view text(value);
    if (!platform::is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

std::string lookup(const char* first, const char* second, const char* fallback) {
    if (auto value = usable_variable(first)) return *value;
    if (auto value = usable_variable(second)) return *value;
    return fallback;
}

}  // namespace

std::string MediaTools::encoder_path() {
    return lookup("TESKA_FFMPEG_BIN", "FFMPEG_BIN", "ffmpeg");
}

std::string MediaTools::prober_path() {
    return lookup("TESKA_FFPROBE_BIN", "FFPROBE_BIN", "ffprobe");
}

}  // namespace teska::cli
