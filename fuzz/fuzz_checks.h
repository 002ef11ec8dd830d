#pragma once

// Property checks shared by the fuzz targets: a violated property aborts, so
// the fuzzer keeps the input that showed it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"

namespace teska::fuzzing {

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

// An error names a reason and a position that lies inside the text.
inline void check_error_position(std::string_view text, const json::ReadError& error) {
    std::uint64_t lines = 1;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    check(!error.reason.empty(), "error without a reason");
    check(error.line >= 1 && error.line <= lines, "error line outside the text");
    check(error.column <= text.size(), "error column outside the text");
}

}  // namespace teska::fuzzing
