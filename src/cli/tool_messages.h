#pragma once

// How the worker words a tool that could not be started: the texts of the
// refusals made before the system is asked, for every subsystem that starts
// the tools.

#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace teska::cli {

inline constexpr std::string_view PROGRAM_HAS_NUL = "程序路径含有 NUL 字符，无法启动";
inline constexpr std::string_view ARGUMENT_HAS_NUL = "参数含有 NUL 字符，无法启动";

// The text of a failure to start a tool: the system's own description, or
// the worker's for a program or argument that could not be handed over.
inline std::string start_error_text(const platform::OsError& error) {
    using Refusal = platform::OsError::Refusal;
    if (error.refusal == Refusal::NulInProgram) return std::string(PROGRAM_HAS_NUL);
    if (error.refusal == Refusal::NulInArgument) return std::string(ARGUMENT_HAS_NUL);
    return error.message;
}

}  // namespace teska::cli
