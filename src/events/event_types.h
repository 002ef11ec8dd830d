#pragma once

#include <string_view>

namespace teska::events {

// The "type" of every event the worker writes, and the "stage" it names.
inline constexpr std::string_view EVENT_ACCEPTED = "accepted";
inline constexpr std::string_view EVENT_PROGRESS = "progress";
inline constexpr std::string_view EVENT_VALIDATED = "validated";
inline constexpr std::string_view EVENT_DONE = "done";
inline constexpr std::string_view EVENT_ERROR = "error";

inline constexpr std::string_view STAGE_VALIDATE = "validate";
inline constexpr std::string_view STAGE_RENDER = "render";

// The error code that both admission (a source that does not exist) and the
// render (a formal render's placeholder) report; every other code belongs to
// the one subsystem that reports it.
inline constexpr std::string_view CODE_MISSING_SOURCE = "MISSING_SOURCE";

}  // namespace teska::events
