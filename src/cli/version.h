#pragma once

#include <cstdint>

namespace teska::cli {

inline constexpr const char* WORKER_NAME = "teska-media";
inline constexpr const char* WORKER_VERSION = "0.1.0";
// Also the only manifest protocol that admission takes.
inline constexpr std::uint64_t WORKER_PROTOCOL = 1;

}  // namespace teska::cli
