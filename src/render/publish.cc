#include "render/publish.h"

#include <string>

#include "events/event_types.h"
#include "events/host_reading.h"
#include "json/value.h"
#include "platform/cancellation.h"
#include "platform/files.h"
#include "render/frame_check.h"
#include "render/messages.h"

namespace teska::render {

namespace {

constexpr std::string_view PUBLISHED_NAME = "published.mp4";

}  // namespace

std::optional<Stop> publish_output(platform::OwnedFile& temp, platform::PrivateDirectory& own,
                                   std::string_view output_path, const FrameCount& count,
                                   std::optional<std::uint64_t> expected_frames,
                                   events::EventStream& events) {
    if (auto refused = check_output_frames(count, expected_frames)) return refused;

    // From the last check to the "done" line a render is either published
    // and reported or not published at all.
    platform::CancelSignalsBlocked blocked;
    if (platform::cancelled()) return Stop::cancelled();
    if (!events::host_still_reading()) return Stop::host_gone();
    // Without the flush a power loss after the rename could leave a
    // truncated file under the output path.
    std::optional<platform::OsError> error = temp.sync();
    // Whatever the path names now is not ours to move, nor to remove.
    if (!error && !temp.still_owned()) {
        return Stop::failed(CODE_PUBLISH_FAILED, temp_replaced_message(temp.path()));
    }
    // A rename of the temporary path itself would move whatever that name
    // leads to an instant after the check above; the private directory's
    // second name for the open file is the file itself.
    if (!error) error = own.link_file(temp.fd(), PUBLISHED_NAME);
    if (!error) error = own.rename_out(PUBLISHED_NAME, output_path);
    // Each step that fails leaves the file where it was, and says why.
    if (error) return Stop::failed_keeping_temp_file(CODE_PUBLISH_FAILED, os_error_message(*error));
    temp.remove();
    own.remove();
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
