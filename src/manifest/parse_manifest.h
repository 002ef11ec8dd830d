#pragma once

#include <string>
#include <variant>

#include "manifest/manifest.h"

namespace teska::manifest {

// Reads a whole manifest text (valid UTF-8) in its object or positional form.
// Takes the text over: the manifest's strings are views into it.
std::variant<Manifest, ManifestError> parse_manifest(std::string text);

}  // namespace teska::manifest
