#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/owned_file.h"
#include "render/stop.h"

namespace teska::render {

// Why a file that the render writes beside the output could not be taken.
Stop claim_refused(const platform::OwnedFile::ClaimError& claim, std::string_view path);

// The files a chunked render keeps beside its temporary file, each owned as
// the temporary file is (made afresh, never through a link, locked), and
// every one removed when the owner goes, whatever way the render ends.
class PartFiles {
  public:
    // Takes the file at `path` and writes `content` into it.
    std::optional<Stop> create(const std::string& path, std::string_view content = {});

    // They stay at their paths when the owner goes.
    void keep_all() {
        for (platform::OwnedFile& file : files_) file.keep();
    }

  private:
    std::vector<platform::OwnedFile> files_;
};

}  // namespace teska::render
