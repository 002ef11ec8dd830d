#pragma once

#include <string>
#include <string_view>

#include "events/event_stream.h"
#include "manifest/manifest.h"
#include "platform/owned_file.h"
#include "platform/private_directory.h"
#include "render/encoder_log.h"
#include "render/render_profile.h"

namespace teska::render {

// What every stage of one render works from: the admitted manifest and its
// profile, the encoder (looked up once per render), the output path, the
// temporary file owned for it and the attempt's private directory, and where
// the render reports.
struct RenderJob {
    const manifest::Manifest& manifest;
    const RenderProfile& profile;
    const std::string& encoder;
    std::string_view output_path;
    platform::OwnedFile& temp;
    platform::PrivateDirectory& own;  // every chunked path's file, reached through its descriptor
    std::string_view
        written;  // the name a tool handed the temporary file as descriptor 3 writes it by
    events::EventStream& events;
    EncoderLog& log;  // one for the whole render, however many encoders it runs
};

}  // namespace teska::render
