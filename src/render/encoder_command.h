#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "render/command_pieces.h"
#include "render/render_profile.h"

namespace teska::render {

// The one encoder run over the whole timeline, composed of the pieces of
// command_pieces.h.

// Every clip cut, scaled, padded and given a sound track, joined end to end
// with the sound padded to the picture's length, with the subtitles burned
// in when there are any.
FilterGraph build_filter_graph(const RenderProfile& profile, const Timeline& timeline,
                               std::optional<std::string_view> subtitles);

// "{output}.tmp-{render_id}.mp4" beside the output. A render id is an
// identity, not a path: each '/' in it is written as '_', so the file stays
// in the output's directory.
std::string temp_output_path(std::string_view output_path, std::string_view render_id);

// The whole encoder run: `program` (looked up once per render by the
// caller), the leading options, one input per clip, the graph, the maps, the
// encoding options and `temp_path` as the last argument.
platform::Command build_encoder_command(std::string program, const RenderProfile& profile,
                                        const Timeline& timeline,
                                        std::optional<std::string_view> subtitles,
                                        std::string_view temp_path);

}  // namespace teska::render
