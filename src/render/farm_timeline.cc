#include "render/farm_timeline.h"

#include <cstdint>
#include <cstdlib>

#include "cli/version.h"
#include "platform/system_limits.h"

namespace teska::render {

namespace {

// FNV-1a, 64 bits: enough to tell one chunk's description from another's;
// the record it goes into is only ever trusted inside a private directory.
constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ULL;
constexpr std::uint64_t FNV_PRIME = 1099511628211ULL;

void mix(std::uint64_t& hash, std::string_view text) {
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= FNV_PRIME;
    }
    // A separator, so that "ab"+"c" and "a"+"bc" differ.
    hash ^= 0xff;
    hash *= FNV_PRIME;
}

}  // namespace

FarmTimeline farm_timeline(const manifest::Manifest& manifest,
                           std::optional<std::string_view> chunk_clips_variable) {
    FarmTimeline timeline;
    timeline.profile = read_render_profile(manifest.profile);
    timeline.plans = plan_timeline(manifest.clips, timeline.profile).plans;
    BudgetInputs inputs;
    inputs.clips = manifest.clips.size();
    inputs.width = timeline.profile.width;
    inputs.height = timeline.profile.height;
    inputs.cores = platform::usable_cores();
    inputs.single_run_fits = false;
    // No frame total: the chunks are cut by clip count alone, never by this
    // machine's cores or memory, so that every task of the render, on any
    // node, cuts the same ones.
    inputs.chunk_clips_variable = chunk_clips_variable;
    timeline.budget = decide_render_budget(inputs);
    timeline.chunks =
        split_into_chunks(timeline.profile, timeline.plans, timeline.budget.chunk_clips);
    return timeline;
}

FarmTimeline farm_timeline(const manifest::Manifest& manifest) {
    const char* value = std::getenv("TESKA_CHUNK_CLIPS");
    return farm_timeline(manifest,
                         value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

std::string chunk_fingerprint(const manifest::Manifest& manifest, const FarmTimeline& timeline,
                              std::size_t k) {
    const Chunk& chunk = timeline.chunks[k];
    std::uint64_t hash = FNV_OFFSET;
    mix(hash, cli::WORKER_VERSION);
    mix(hash, std::to_string(k) + "/" + std::to_string(timeline.chunks.size()) + "@" +
                  std::to_string(chunk.start_frame) + "+" + std::to_string(chunk.frames) + "~" +
                  std::to_string(chunk.samples));
    mix(hash, chunk_graph(timeline.profile, timeline.plans, chunk, manifest.subtitles).graph);
    mix(hash, manifest.subtitles.value_or(""));
    for (std::size_t i = chunk.first; i < chunk.first + chunk.count; ++i) {
        const manifest::Clip& clip = manifest.clips[i];
        mix(hash, clip.source ? std::string("source:") + std::string(*clip.source) : "placeholder");
    }
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (int shift = 60; shift >= 0; shift -= 4) text.push_back(DIGITS[(hash >> shift) & 0xf]);
    return text;
}

}  // namespace teska::render
