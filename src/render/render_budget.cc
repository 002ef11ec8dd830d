#include "render/render_budget.h"

#include <algorithm>

namespace teska::render {

namespace {

// The decoders' frame threads: one per core and one more, at most 16.
constexpr unsigned MAX_FRAME_THREADS = 16;

// Measured peaks (ffmpeg 5.1, 15 cores, restricted with taskset to 1, 4 and 8;
// 3 s 24 fps H.264 sources of the profile's size), in frames of the profile's
// size (width x height x 1.5 bytes), per decoder thread count t:
//   each clip in the single run: 10.2 (t=2), 23.4 (t=5), 33.4 (t=9), 54.1 (t=16)
//   at 1280x720; 19.6 (t=5), 45.0 (t=16) at 1920x1080;
//   the rest of the run: 100 to 278 frames at 1280x720, 117 to 239 at 1920x1080.
// The figures below are tenths of a frame and lie above every measurement.
constexpr std::uint64_t CLIP_TENTHS = 100;
constexpr std::uint64_t CLIP_TENTHS_PER_THREAD = 28;
constexpr std::uint64_t BASE_TENTHS = 900;
constexpr std::uint64_t BASE_TENTHS_PER_THREAD = 120;

std::uint64_t frame_bytes(std::uint64_t width, std::uint64_t height) {
    // Saturates rather than wraps for absurd sizes; such a profile fails in
    // the encoder anyway.
    constexpr std::uint64_t CAP = std::uint64_t{1} << 40;
    return std::min(width, CAP >> 20) * std::min(height, CAP >> 20) * 3 / 2;
}

unsigned frame_threads(unsigned cores) { return std::min(cores + 1, MAX_FRAME_THREADS); }

std::uint64_t estimate(std::uint64_t clips, std::uint64_t width, std::uint64_t height,
                       unsigned decoder_threads, unsigned base_threads) {
    std::uint64_t per_clip = CLIP_TENTHS + CLIP_TENTHS_PER_THREAD * decoder_threads;
    std::uint64_t base = BASE_TENTHS + BASE_TENTHS_PER_THREAD * base_threads;
    return frame_bytes(width, height) * (base + clips * per_clip) / 10;
}

}  // namespace

std::uint64_t single_run_memory(std::uint64_t clips, std::uint64_t width, std::uint64_t height,
                                unsigned cores) {
    return estimate(clips, width, height, frame_threads(cores), frame_threads(cores));
}

std::uint64_t chunk_memory(std::uint64_t clips, std::uint64_t width, std::uint64_t height,
                           unsigned cores, unsigned encoder_threads) {
    unsigned base =
        encoder_threads == 0 ? frame_threads(cores) : std::min(encoder_threads, MAX_FRAME_THREADS);
    return estimate(clips, width, height, 1, base);
}

std::uint64_t default_chunk_clips(std::uint64_t width, std::uint64_t height) {
    constexpr std::uint64_t CLIPS = 25;
    constexpr std::uint64_t PIXELS = 1280 * 720;
    std::uint64_t pixels = frame_bytes(width, height) * 2 / 3;
    if (pixels <= PIXELS) return CLIPS;
    return std::max<std::uint64_t>(4, CLIPS * PIXELS / pixels);
}

unsigned chunk_encoder_threads(unsigned cores) {
    return std::max(2U, (3 * std::max(1U, cores) + 1) / 2);
}

std::optional<std::uint64_t> parse_count(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

RenderBudget decide_render_budget(const BudgetInputs& inputs) {
    std::optional<std::uint64_t> chunk_clips = parse_count(inputs.chunk_clips_variable);
    bool memory_rule = !chunk_clips || *chunk_clips != 0;
    std::optional<std::uint64_t> half;
    if (inputs.memory_available) half = *inputs.memory_available / 2;

    RenderBudget budget;
    budget.chunked = !inputs.single_run_fits || (chunk_clips && *chunk_clips > 0);
    if (!budget.chunked && memory_rule && half) {
        budget.chunked =
            single_run_memory(inputs.clips, inputs.width, inputs.height, inputs.cores) > *half;
    }
    if (!budget.chunked) return budget;

    budget.chunk_clips = chunk_clips && *chunk_clips > 0
                             ? *chunk_clips
                             : default_chunk_clips(inputs.width, inputs.height);
    std::uint64_t chunks = (inputs.clips + budget.chunk_clips - 1) / budget.chunk_clips;
    auto threads_for = [&inputs](std::uint64_t jobs) -> unsigned {
        if (jobs <= 1) return 0;
        std::uint64_t share = (3 * std::uint64_t{inputs.cores} + 2 * jobs - 1) / (2 * jobs);
        return static_cast<unsigned>(std::max<std::uint64_t>(2, share));
    };
    // Each chunk's encoder runs several threads of its own; a third of the
    // cores keeps the memory of all of them together modest.
    std::uint64_t jobs = std::max(1U, inputs.cores / CORES_PER_CHUNK);
    if (auto asked = parse_count(inputs.chunk_jobs_variable); asked && *asked > 0) {
        jobs = *asked;
    } else if (half) {
        while (jobs > 1 && jobs * chunk_memory(budget.chunk_clips, inputs.width, inputs.height,
                                               inputs.cores, threads_for(jobs)) >
                               *half) {
            --jobs;
        }
    }
    jobs = std::min<std::uint64_t>({jobs, std::max<std::uint64_t>(1, chunks), 4096});
    budget.jobs = static_cast<unsigned>(jobs);
    budget.encoder_threads = threads_for(jobs);
    return budget;
}

}  // namespace teska::render
