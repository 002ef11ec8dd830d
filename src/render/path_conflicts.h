#pragma once

#include <optional>
#include <string_view>

#include "manifest/manifest.h"
#include "render/stop.h"

namespace teska::render {

// Writing the output or the temporary file must never destroy what the
// render reads, whichever names the host gave them: paths are compared by
// the files they name, both the path itself and, for a link, its target. An
// output path naming something that is not a regular file, a link or a
// directory is refused too.
std::optional<Stop> paths_in_conflict(const manifest::Manifest& manifest,
                                      std::string_view output_path, std::string_view temp_path);

}  // namespace teska::render
