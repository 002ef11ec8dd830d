/*
 * Finds a value by name in a list of NAME=value entries, and copies the process's environ into
 * such a list.
 */
#include "platform/environment.h"

#include <unistd.h>

namespace teska::platform {

std::optional<std::string_view> environment_value(const Environment& environment,
                                                  std::string_view name) {
    for (std::string_view entry : environment) {
        // The size test keeps the index in range. For PATH, the entry PATHS=x fails at index 4.
        if (entry.size() > name.size() && entry[name.size()] == '=' &&
            entry.substr(0, name.size()) == name) {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

Environment process_environment() {
    Environment environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    return environment;
}

}  // namespace teska::platform
