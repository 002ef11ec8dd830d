#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"

namespace teska::manifest {

// The strings of a manifest are views: into the manifest text itself when the
// document wrote them without escapes, else into decoded copies kept here.
// Nothing is copied for the common case, which keeps a large timeline at
// about the size of its text.
struct ManifestStorage {
    std::string text;
    // A deque, not a vector: adding a string never moves the ones already
    // kept, so the views handed out stay valid while parsing goes on.
    std::deque<std::string> decoded;

    std::string_view keep(std::string s) { return decoded.emplace_back(std::move(s)); }
};

struct Clip {
    std::string_view clip_id;
    std::optional<std::string_view> shot_id;
    std::optional<std::string_view> source;
    std::optional<std::array<std::uint64_t, 2>> source_frames;
    std::optional<std::uint64_t> duration_frames;
};

// Built once by parse_manifest and only read afterwards. Move-only: the views
// point into `storage`, which moves with it.
struct Manifest {
    std::unique_ptr<ManifestStorage> storage = std::make_unique<ManifestStorage>();

    std::uint64_t protocol = 0;
    std::string_view render_id;
    std::uint64_t attempt = 1;
    std::optional<std::uint64_t> revision;
    std::optional<json::Value> profile;
    std::deque<Clip> clips;
    std::optional<std::uint64_t> expected_frames;
    std::optional<std::string_view> output;
    bool preview = false;
    std::optional<std::string_view> subtitles;

    // For code that builds a manifest by hand (tests, tools): a view of a copy
    // of `s` that lives as long as this manifest.
    std::string_view keep(std::string s) { return storage->keep(std::move(s)); }
};

// Its text form is ReadError::text(): "{reason} at line {line} column {column}".
using ManifestError = json::ReadError;

}  // namespace teska::manifest
