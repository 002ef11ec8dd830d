#pragma once

#include <string>
#include <string_view>

#include "events/event_stream.h"
#include "manifest/manifest.h"
#include "platform/owned_file.h"
#include "render/encoder_log.h"
#include "render/render_profile.h"

namespace teska::render {

// What every stage of one render works from: the admitted manifest and its
// profile, the encoder (looked up once per render), the output path and the
// temporary file owned for it, and where the render reports.
struct RenderJob {
    const manifest::Manifest& manifest;
    const RenderProfile& profile;
    const std::string& encoder;
    std::string_view output_path;
    platform::OwnedFile& temp;
    events::EventStream& events;
    EncoderLog& log;  // one for the whole render, however many encoders it runs
};

}  // namespace teska::render
