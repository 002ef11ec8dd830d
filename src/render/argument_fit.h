#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "render/render_profile.h"

namespace teska::render {

enum class ArgumentFit { Fits, DoesNotFit, DependsOnProbes };

// Whether the single run's command fits execve's limits (one argument, and
// all of them with the environment), before the audio probes have said which
// audio chain each clip gets: each clip is counted with its longer and with
// its shorter chain. `plans` are planned without audio.
ArgumentFit single_run_argument_fit(const std::string& encoder, const RenderProfile& profile,
                                    const std::vector<ClipPlan>& plans,
                                    std::optional<std::string_view> subtitles,
                                    std::string_view temp_path);

// The same for a complete command.
bool command_fits(const platform::Command& command);

}  // namespace teska::render
