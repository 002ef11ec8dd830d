#include "render/publish.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/media_tools.h"
#include "cli/tool_arguments.h"
#include "json/value.h"
#include "platform/cancellation.h"
#include "platform/files.h"
#include "render/messages.h"
#include "render/render_profile.h"
#include "render/run_encoder.h"

namespace teska::render {

namespace {

// Holds back the cancel signals from the last check to the "done" line, so a
// render is either published and reported or not published at all.
class CancelSignalsBlocked {
  public:
    CancelSignalsBlocked() {
        sigset_t cancel;
        sigemptyset(&cancel);
        sigaddset(&cancel, SIGTERM);
        sigaddset(&cancel, SIGINT);
        sigaddset(&cancel, SIGHUP);
        sigprocmask(SIG_BLOCK, &cancel, &previous_);
    }
    ~CancelSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    CancelSignalsBlocked(const CancelSignalsBlocked&) = delete;
    CancelSignalsBlocked& operator=(const CancelSignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

// A pipe or socket whose reader has gone reports it without a write.
bool output_reader_gone() {
    pollfd output{STDOUT_FILENO, 0, 0};
    if (poll(&output, 1, 0) <= 0) return false;
    return (output.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace

platform::Command frame_count_command(std::string_view path, bool all_cores) {
    platform::Command command{cli::MediaTools::prober_path(), {"-v", "error"}};
    if (all_cores) command.args.insert(command.args.end(), {"-threads", "0"});
    command.args.insert(command.args.end(),
                        {"-select_streams", "v:0", "-count_frames", "-show_entries",
                         "stream=nb_read_frames", "-of", "csv=p=0",
                         cli::file_argument(path, cli::ColonPaths::AsFiles)});
    return command;
}

std::optional<std::uint64_t> count_video_frames(std::string_view temp_path, bool all_cores) {
    std::optional<std::string> report =
        prober_output(std::move(frame_count_command(temp_path, all_cores).args));
    if (!report) return std::nullopt;
    return parse_frame_number(*report);
}

std::optional<Stop> publish_output(std::string_view temp_path, std::string_view output_path,
                                   std::optional<std::uint64_t> frames,
                                   std::optional<std::uint64_t> expected_frames,
                                   events::EventStream& events) {
    if (frames && expected_frames && *frames != *expected_frames) {
        (void)platform::remove_file(temp_path);
        Stop stop =
            Stop::failed(CODE_QC_FRAME_MISMATCH, frame_mismatch_message(*frames, *expected_frames));
        stop.frames = frames;
        return stop;
    }

    CancelSignalsBlocked blocked;
    if (platform::cancel_signal() != 0) {
        (void)platform::remove_file(temp_path);
        return Stop::cancelled();
    }
    if (output_reader_gone()) {
        (void)platform::remove_file(temp_path);
        return Stop::host_gone();
    }
    // Without the flush a power loss after the rename could leave a
    // truncated file under the output path.
    if (auto error = platform::fsync_file(temp_path)) {
        return Stop::failed(CODE_PUBLISH_FAILED, error->message);
    }
    if (auto error = platform::rename_path(temp_path, output_path)) {
        return Stop::failed(CODE_PUBLISH_FAILED, error->message);
    }
    // The file is published either way; a directory that cannot be flushed
    // only weakens what survives a power loss.
    std::string directory = platform::parent_directory(output_path);
    (void)platform::fsync_directory(directory.empty() ? "." : directory);

    json::Object payload;
    payload.insert("stage", json::Value(STAGE_RENDER));
    payload.insert("output", json::Value(output_path));
    payload.insert("frames", json::value_or_null(frames));
    payload.insert("frames_total", json::value_or_null(expected_frames));
    if (!events.emit(EVENT_DONE, json::Value(std::move(payload)))) return Stop::host_gone();
    return std::nullopt;
}

}  // namespace teska::render
