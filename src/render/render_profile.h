#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "manifest/manifest.h"
#include "platform/process.h"

namespace teska::render {

// The output format of one render.
struct RenderProfile {
    std::uint64_t width = 1280;
    std::uint64_t height = 720;
    std::uint64_t fps_num = 24;
    std::uint64_t fps_den = 1;

    // Infinite for a zero denominator, undefined for 0/0; both are written
    // into the graph as they are and left for the encoder to refuse.
    double frame_rate() const {
        return static_cast<double>(fps_num) / static_cast<double>(fps_den);
    }

    friend bool operator==(const RenderProfile&, const RenderProfile&) = default;
};

enum class AudioSource { Source, Silence };

// One clip as the encoder sees it: input number `index`, a frame window at
// the output frame rate, and where its sound comes from.
struct ClipPlan {
    std::uint64_t index = 0;
    std::optional<std::string_view> source;  // none: a black placeholder
    std::uint64_t start_frame = 0;
    std::uint64_t frame_count = 0;
    std::uint64_t end_frame = 0;
    double duration_seconds = 0;
    double start_seconds = 0;
    AudioSource audio = AudioSource::Silence;
};

// Members "width", "height" and "fps" [num, den]; each one that is not an
// unsigned integer (absent, a string, a fraction, an exponent, -0, ...) keeps
// its default. No range is checked.
RenderProfile read_render_profile(const std::optional<json::Value>& profile);

// `has_audio` is what the audio probe said of the clip's source; it is not
// consulted for a placeholder, which always gets silence.
ClipPlan plan_clip(const manifest::Clip& clip, std::uint64_t index, const RenderProfile& profile,
                   bool has_audio);

// Runs the prober on the source and reports whether it lists an audio
// stream. A prober that cannot be started or fails means no audio.
bool probe_has_audio(std::string_view source);

// The prober's command for that question, and the answer in its report.
platform::Command audio_probe_command(std::string_view source);
bool lists_audio_stream(const std::optional<std::string>& report);

// Runs the prober with `args` (its standard input empty, its warnings read and
// dropped) and gives its standard output decoded as UTF-8, or none when it
// could not be run. Its exit status is not looked at.
std::optional<std::string> prober_output(std::vector<std::string> args);

// Numbers as the filter graph takes them: plain decimal integers; doubles in
// their shortest round-trip digits, positional, without a fraction when
// whole ("2", "4.166666666666667"), "inf" and "NaN".
std::string number_text(std::uint64_t n);
std::string number_text(double d);

}  // namespace teska::render
