#pragma once

#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"
#include "platform/os_error.h"
#include "platform/process.h"

namespace teska::probe {

// The summary line: the report's format name and duration and, per stream,
// five members, each copied with its own JSON type; null wherever the member
// is missing or its container is not an object.
json::Value summary_line(const json::Value& report);

// The three ways a probe fails, as the message of the failure line.
std::string start_failure_message(const platform::OsError& error);
// `stderr_bytes` is the prober's raw standard error.
std::string exit_failure_message(const platform::ExitStatus& status, std::string_view stderr_bytes);
std::string parse_failure_message(const json::ReadError& error);

json::Value failure_line(std::string message);

}  // namespace teska::probe
