#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"

namespace teska::render {

// The files a chunked render keeps beside its temporary file. Each one is
// made afresh by the worker (whatever was at its path is removed first, and
// never followed), and every one is removed when the owner goes, whatever
// way the render ends.
class PartFiles {
  public:
    PartFiles() = default;
    PartFiles(const PartFiles&) = delete;
    PartFiles& operator=(const PartFiles&) = delete;
    ~PartFiles() { remove_all(); }

    // Makes the file at `path` (mode 0644) holding `content`.
    std::optional<platform::OsError> create(const std::string& path, std::string_view content = {});

    void remove_all();

  private:
    std::vector<std::string> paths_;
};

}  // namespace teska::render
