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

namespace {

// From this many clips on, chunks side by side beat the one run once there
// are cores for at least two of them: one run has one filter graph and one
// H.264 encoder, which leave most of a machine idle.
constexpr std::uint64_t CHUNKS_FROM_CLIPS = 6;
constexpr unsigned CHUNKS_FROM_CORES = 6;
// A sound read from its file's start, far from its window, costs the single
// run that whole head before its pictures' encoder gets going; in chunks the
// run of the sound decodes it on a core of its own beside them (a 5 s window
// at 18:00 of a 20-minute source with AAC sound: 4.2-4.6 s in chunks against
// 7.3-8.9 s in one run, 3.9-6.6 s for the window at 0:00).
constexpr unsigned HEAD_APART_FROM_CORES = 2;
// Chunks sized by frames: about two for every chunk that runs at once, so
// that one that runs slow is made up for by the others, but none shorter
// than this, where starting and checking an encoder would outweigh it.
constexpr std::uint64_t CHUNKS_PER_JOB = 2;
constexpr std::uint64_t MIN_CHUNK_FRAMES = 120;

std::uint64_t divide_up(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// Clips per chunk cut by frames: each clip's decoder keeps its frames until
// its chunk ends (about 18 MiB at 1280x720 with one thread), so the clip
// count bounds a chunk's memory. With a chunk for every two cores, 10 clips
// (4 at 1920x1080) kept 200 clips at 1280x720 at 2.1 GiB for the whole
// render on 15 cores, where 25 clips and a chunk for every three cores came
// to 2.5 GiB.
std::uint64_t local_chunk_clips(std::uint64_t width, std::uint64_t height) {
    return std::max<std::uint64_t>(4, default_chunk_clips(width, height) * 2 / 5);
}

unsigned threads_for(unsigned cores, std::uint64_t jobs) {
    if (jobs <= 1) return 0;
    std::uint64_t share = (3 * std::uint64_t{cores} + 2 * jobs - 1) / (2 * jobs);
    return static_cast<unsigned>(std::max<std::uint64_t>(2, share));
}

// Chunks at once: one for every two cores, or as asked, fewer when half the
// memory does not hold them. One H.264 encoder at 1280x720 keeps no more than
// about two and a half cores busy however many threads it has (measured with
// ffmpeg 5.1 on 15 cores), and its chunk's decoding and filtering run on one
// thread beside it, so a chunk for every three cores left a sixth of the
// machine idle.
constexpr unsigned CORES_PER_LOCAL_CHUNK = 2;

std::uint64_t chunk_jobs(const BudgetInputs& inputs, std::uint64_t chunk_clips,
                         std::optional<std::uint64_t> half) {
    std::uint64_t jobs = std::max(1U, inputs.cores / CORES_PER_LOCAL_CHUNK);
    if (auto asked = parse_count(inputs.chunk_jobs_variable); asked && *asked > 0) return *asked;
    if (!half) return jobs;
    while (jobs > 1 && jobs * chunk_memory(chunk_clips, inputs.width, inputs.height, inputs.cores,
                                           threads_for(inputs.cores, jobs)) >
                           *half) {
        --jobs;
    }
    return jobs;
}

}  // namespace

RenderBudget decide_render_budget(const BudgetInputs& inputs) {
    std::optional<std::uint64_t> chunk_clips = parse_count(inputs.chunk_clips_variable);
    bool asked = chunk_clips && *chunk_clips > 0;
    bool rules = !chunk_clips || *chunk_clips != 0;
    std::optional<std::uint64_t> half;
    if (inputs.memory_available) half = *inputs.memory_available / 2;

    RenderBudget budget;
    budget.chunked = !inputs.single_run_fits || asked;
    if (!budget.chunked && rules) {
        bool faster = (inputs.clips >= CHUNKS_FROM_CLIPS && inputs.cores >= CHUNKS_FROM_CORES) ||
                      (inputs.sound_read_apart && inputs.cores >= HEAD_APART_FROM_CORES);
        bool too_big = half && single_run_memory(inputs.clips, inputs.width, inputs.height,
                                                 inputs.cores) > *half;
        budget.chunked = faster || too_big;
    }
    if (!budget.chunked) return budget;

    const bool by_frames = !asked && inputs.frames > 0;
    if (asked) {
        budget.chunk_clips = *chunk_clips;
    } else if (by_frames) {
        budget.chunk_clips = local_chunk_clips(inputs.width, inputs.height);
    } else {
        budget.chunk_clips = default_chunk_clips(inputs.width, inputs.height);
    }
    std::uint64_t jobs = chunk_jobs(inputs, budget.chunk_clips, half);
    std::uint64_t chunks = divide_up(inputs.clips, budget.chunk_clips);
    if (by_frames) {
        // As many chunks of about equal frames as keep every job busy; the
        // clip count stays a bound for the decoders' memory.
        budget.chunk_frames =
            std::max(MIN_CHUNK_FRAMES, divide_up(inputs.frames, CHUNKS_PER_JOB * jobs));
        chunks = std::max(chunks, divide_up(inputs.frames, budget.chunk_frames));
    }
    jobs = std::min<std::uint64_t>({jobs, std::max<std::uint64_t>(1, chunks), 4096});
    budget.jobs = static_cast<unsigned>(jobs);
    budget.encoder_threads = threads_for(inputs.cores, jobs);
    return budget;
}

}  // namespace teska::render
