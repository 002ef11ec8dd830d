#include "render/publish.h"

#include <string>

#include "events/event_types.h"
#include "events/host_reading.h"
#include "json/value.h"
#include "platform/cancellation.h"
#include "platform/files.h"
#include "render/messages.h"

namespace teska::render {

std::optional<Stop> refuse_by_count(const FrameCount& count,
                                    std::optional<std::uint64_t> expected_frames) {
    std::optional<std::string> message;
    if (count.no_video_frame) {
        message = expected_frames && *expected_frames != 0
                      ? frame_mismatch_message(0, *expected_frames)
                      : no_video_frame_message();
    } else if (count.frames && expected_frames && *count.frames != *expected_frames) {
        message = frame_mismatch_message(*count.frames, *expected_frames);
    }
    if (!message) return std::nullopt;
    Stop stop = Stop::failed(CODE_QC_FRAME_MISMATCH, std::move(*message));
    stop.frames = count.no_video_frame ? 0 : count.frames;
    return stop;
}

std::optional<Stop> publish_output(platform::OwnedFile& temp, std::string_view output_path,
                                   const FrameCount& count,
                                   std::optional<std::uint64_t> expected_frames,
                                   events::EventStream& events) {
    if (auto refused = refuse_by_count(count, expected_frames)) return refused;

    // From the last check to the "done" line a render is either published
    // and reported or not published at all.
    platform::CancelSignalsBlocked blocked;
    if (platform::cancel_signal() != 0) return Stop::cancelled();
    if (!events::host_still_reading()) return Stop::host_gone();
    // Without the flush a power loss after the rename could leave a
    // truncated file under the output path.
    if (auto error = temp.sync()) {
        return Stop::failed_keeping_temp_file(CODE_PUBLISH_FAILED, error->message);
    }
    // Whatever the path names now is not ours to move, nor to remove.
    if (!temp.still_owned()) {
        return Stop::failed(CODE_PUBLISH_FAILED, temp_replaced_message(temp.path()));
    }
    if (auto error = temp.rename_to(output_path)) {
        return Stop::failed_keeping_temp_file(CODE_PUBLISH_FAILED, error->message);
    }
    // The file is published either way; a directory that cannot be flushed
    // only weakens what survives a power loss.
    (void)platform::fsync_directory(platform::parent_directory(output_path));

    if (!events.emit(events::EVENT_DONE,
                     json::Object{{"stage", events::STAGE_RENDER},
                                  {"output", output_path},
                                  {"frames", json::value_or_null(count.frames)},
                                  {"frames_total", json::value_or_null(expected_frames)}})) {
        return Stop::host_gone();
    }
    return std::nullopt;
}

}  // namespace teska::render
