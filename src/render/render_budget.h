#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace teska::render {

// Whether a timeline is rendered by the one encoder run or in chunks, and how.
struct RenderBudget {
    bool chunked = false;
    std::uint64_t chunk_clips = 0;  // clips per chunk at most (the last may have fewer)
    unsigned jobs = 1;              // chunks encoded at once
    unsigned encoder_threads = 0;   // each chunk's H.264 threads; 0: the encoder's choice
    // A chunk ends once it holds this many frames (0: only by clip count).
    std::uint64_t chunk_frames = 0;
};

// What the decision is made from. The variables' values are given as they
// are (the worker reads them from its environment, tests write them).
struct BudgetInputs {
    std::uint64_t clips = 0;
    std::uint64_t frames = 0;  // the timeline's, from the windows
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    unsigned cores = 1;
    std::optional<std::uint64_t> memory_available;  // bytes; none when unknown
    bool single_run_fits = true;                    // its arguments fit execve
    // A clip's sound is decoded from its file's start apart from its seeked
    // pictures (see input_seek.h).
    bool sound_read_apart = false;
    std::optional<std::string_view> chunk_clips_variable;  // TESKA_CHUNK_CLIPS
    std::optional<std::string_view> chunk_jobs_variable;   // TESKA_CHUNK_JOBS
};

// The cores a farm's chunk task asks for (one process here runs a chunk for
// every two cores; see decide_render_budget).
inline constexpr unsigned CORES_PER_CHUNK = 3;

// The H.264 threads of a chunk encoded on `cores` cores of its own, as many
// as each of the side-by-side chunks gets from its share of the cores.
unsigned chunk_encoder_threads(unsigned cores);

// Clips per chunk: 25 at 1280x720 and below, fewer for larger pictures so
// that a chunk's decoders hold about as much (11 at 1920x1080), at least 4.
std::uint64_t default_chunk_clips(std::uint64_t width, std::uint64_t height);

// Peak memory of the one encoder run: every clip's decoder is open at once,
// each with one frame thread per core (at most 16), holding frames of about
// the profile's size. Measured with ffmpeg 5.1 on 3 s H.264 sources of the
// profile's size.
std::uint64_t single_run_memory(std::uint64_t clips, std::uint64_t width, std::uint64_t height,
                                unsigned cores);

// Peak memory of one chunk's encoder: its decoders run with one thread each,
// its H.264 encoder with `encoder_threads` (0: as many as it picks itself).
std::uint64_t chunk_memory(std::uint64_t clips, std::uint64_t width, std::uint64_t height,
                           unsigned cores, unsigned encoder_threads);

// The single run unless it cannot start (its arguments do not fit), chunks
// are faster (6 clips or more on 6 cores or more; or, on 2 cores or more, a
// clip's sound is read from its file's start while its pictures are seeked:
// the run of the chunks' sound decodes that head beside the pictures, where
// the single run decodes it first), its estimated memory
// exceeds half of what is available, or TESKA_CHUNK_CLIPS asks for chunks. A
// TESKA_CHUNK_CLIPS of 0 turns the speed and memory rules off (never the
// argument rule). Chunks run side by side up to half the cores (at
// least one), as many as half the available memory holds by chunk_memory, and
// no more than there are chunks; TESKA_CHUNK_JOBS=N sets that number. Unless
// TESKA_CHUNK_CLIPS sets their clip count, chunks are cut by frames: about
// two for each chunk that runs at once, 120 frames at least, and no more
// clips than two fifths of default_chunk_clips (at least 4). Side by side, the chunks share the
// encoder threads one run would have (one and a half per core), at least 2 each. A value that is
// not a plain decimal number is ignored.
RenderBudget decide_render_budget(const BudgetInputs& inputs);

// A variable's value as a count: digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_count(std::optional<std::string_view> text);

}  // namespace teska::render
