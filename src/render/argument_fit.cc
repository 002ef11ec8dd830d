#include "render/argument_fit.h"

#include <algorithm>

#include "platform/system_limits.h"
#include "render/encoder_command.h"
#include "render/input_seek.h"

namespace teska::render {

namespace {

std::size_t longest_argument(const platform::Command& command) {
    std::size_t longest = 0;
    for (const std::string& arg : command.args) longest = std::max(longest, arg.size());
    return longest;
}

}  // namespace

bool command_fits(const platform::Command& command) {
    return longest_argument(command) <= platform::max_argument_length() &&
           platform::argument_bytes(command.program, command.args) <= platform::argument_space();
}

ArgumentFit single_run_argument_fit(const std::string& encoder, const RenderProfile& profile,
                                    const std::vector<ClipPlan>& plans,
                                    std::optional<std::string_view> subtitles,
                                    std::string_view temp_path) {
    std::vector<ClipPlan> silent = plans;
    for (ClipPlan& plan : silent) plan.audio = AudioSource::Silence;
    platform::Command command =
        build_encoder_command(encoder, profile, silent, subtitles, temp_path);
    // Only the audio chains and the inputs differ: a clip with a source gets
    // the one chain or the other once its probe has answered, and a window
    // far into its source may be seeked to, its sound read from a second
    // input (counted here with the largest input number there can be).
    std::size_t more = 0;
    std::size_t less = 0;
    std::uint64_t last_input = 2 * silent.size();
    for (std::size_t i = 0; i < silent.size(); ++i) {
        if (!silent[i].source) continue;
        ClipPlan with_sound = silent[i];
        with_sound.audio = AudioSource::Source;
        bool seeks = may_seek(with_sound);
        std::size_t a = audio_chain(silent[i], i).size();
        std::size_t b = audio_chain(with_sound, i, seeks ? last_input : i).size();
        if (seeks) {
            with_sound.seek_us = ~std::uint64_t{0};
            with_sound.sound_apart = true;
            Args plain;
            Args seeking;
            append_inputs(plain, profile, std::span(&silent[i], 1), DecoderThreads::EncodersChoice);
            append_inputs(seeking, profile, std::span(&with_sound, 1),
                          DecoderThreads::EncodersChoice);
            b += platform::argument_bytes("", seeking) - platform::argument_bytes("", plain);
        }
        if (b > a) more += b - a;
        if (a > b) less += a - b;
    }
    std::size_t graph = 0;
    std::size_t others = 0;
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        std::size_t size = command.args[i].size();
        if (i > 0 && command.args[i - 1] == "-filter_complex") {
            graph = size;
        } else {
            others = std::max(others, size);
        }
    }
    std::size_t bytes = platform::argument_bytes(command.program, command.args);
    std::size_t one = platform::max_argument_length();
    std::size_t all = platform::argument_space();
    bool fits_at_most = others <= one && graph + more <= one && bytes + more <= all;
    bool fits_at_least = others <= one && graph - less <= one && bytes - less <= all;
    if (fits_at_most) return ArgumentFit::Fits;
    if (!fits_at_least) return ArgumentFit::DoesNotFit;
    return ArgumentFit::DependsOnProbes;
}

}  // namespace teska::render
