#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace teska::platform {

// An environment as execve takes it: "NAME=value" entries.
using Environment = std::vector<std::string>;

// The value of the first entry that names `name`; none when no entry does.
std::optional<std::string_view> environment_value(const Environment& environment,
                                                  std::string_view name);

// The worker's own environment as it stands now.
Environment process_environment();

}  // namespace teska::platform
