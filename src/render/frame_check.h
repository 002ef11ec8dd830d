#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "render/chunked_command.h"
#include "render/prober_queries.h"
#include "render/stop.h"

namespace teska::render {

// The frame checks: nothing is published, or joined, with frames other than
// the timeline's.

// The stop of a result with `frames` frames where `expected` were wanted.
Stop frame_mismatch(std::uint64_t frames, std::uint64_t expected);

// A result without a single video frame, never published: a mismatch
// against expected frames other than 0, else refused as having no video.
Stop no_video_stop(std::optional<std::uint64_t> expected_frames);

// The finished file: refused without any video frame, or when its count
// differs from the manifest's expected frames. A count the prober could not
// give is not held against it.
std::optional<Stop> check_output_frames(const FrameCount& count,
                                        std::optional<std::uint64_t> expected_frames);

// Chunk `index`, which is joined only with exactly its own frames (one that
// could not be counted counts as none). A mismatch reports the timeline as
// far as it is known: whole but for what this chunk lacks or has in excess,
// against the expected frames or, without them, the timeline's own; a
// timeline that comes to no frame at all is told as check_output_frames
// tells it.
std::optional<Stop> check_chunk_frames(const std::vector<Chunk>& chunks, std::size_t index,
                                       const FrameCount& count,
                                       std::optional<std::uint64_t> expected_frames);

}  // namespace teska::render
