/*
 * Compares counted video frames with the wanted ones and turns a difference into a Stop, or
 * returns nothing when the count is accepted. The whole-file and the per-chunk check share the
 * same two stops, so both report alike.
 */
#include "render/frame_check.h"

#include "render/messages.h"

namespace teska::render {

Stop frame_mismatch(std::uint64_t frames, std::uint64_t expected) {
    Stop stop = Stop::failed(CODE_QC_FRAME_MISMATCH, frame_mismatch_message(frames, expected));
    // The count is also set as a field, so it can be read without parsing the message.
    stop.frames = frames;
    return stop;
}

Stop no_video_stop(std::optional<std::uint64_t> expected_frames) {
    if (expected_frames && *expected_frames != 0) return frame_mismatch(0, *expected_frames);
    Stop stop = Stop::failed(CODE_QC_FRAME_MISMATCH, no_video_frame_message());
    stop.frames = 0;
    return stop;
}

std::optional<Stop> check_output_frames(const FrameCount& count,
                                        std::optional<std::uint64_t> expected_frames) {
    if (count.no_video_frame) return no_video_stop(expected_frames);
    if (count.frames && expected_frames && *count.frames != *expected_frames) {
        return frame_mismatch(*count.frames, *expected_frames);
    }
    return std::nullopt;
}

std::optional<Stop> check_chunk_frames(const std::vector<Chunk>& chunks, std::size_t index,
                                       const FrameCount& count,
                                       std::optional<std::uint64_t> expected_frames) {
    const Chunk& chunk = chunks[index];
    std::uint64_t counted = count.frames.value_or(0);
    if (counted == chunk.frames) return std::nullopt;
    // For chunks of 100, 100 and 50 frames, a middle one counted at 97 gives 250 - 3 = 247 against
    // 250. The subtraction cannot go below zero, as a chunk lacks at most its own frames.
    std::uint64_t timeline_frames = chunks.back().start_frame + chunks.back().frames;
    std::uint64_t missing = chunk.frames > counted ? chunk.frames - counted : 0;
    std::uint64_t extra = counted > chunk.frames ? counted - chunk.frames : 0;
    std::uint64_t frames = timeline_frames - missing + extra;
    // Told as the single run tells a result without a frame.
    if (frames == 0) return no_video_stop(expected_frames);
    return frame_mismatch(frames, expected_frames.value_or(timeline_frames));
}

}  // namespace teska::render
