#pragma once

// What the render says to the host: event types, error codes and message
// texts, all in one place so the protocol can be read at a glance.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace teska::render {

inline constexpr std::string_view EVENT_PROGRESS = "progress";
inline constexpr std::string_view EVENT_DONE = "done";
inline constexpr std::string_view EVENT_ERROR = "error";
inline constexpr std::string_view STAGE_RENDER = "render";

inline constexpr std::string_view CODE_MISSING_SOURCE = "MISSING_SOURCE";
inline constexpr std::string_view CODE_FFMPEG_SPAWN = "FFMPEG_SPAWN";
inline constexpr std::string_view CODE_RENDER_FAILED = "RENDER_FAILED";
inline constexpr std::string_view CODE_QC_FRAME_MISMATCH = "QC_FRAME_MISMATCH";
inline constexpr std::string_view CODE_PUBLISH_FAILED = "PUBLISH_FAILED";

inline constexpr int STATUS_DONE = 0;
inline constexpr int STATUS_FAILED = 3;

// A formal render refuses a clip that has no source.
inline std::string placeholder_refused_message(std::string_view clip_id) {
    std::string message = "镜头 ";
    message.append(clip_id);
    message.append(" 无源文件，正式渲染拒绝占位");
    return message;
}

// "Some(N)" for an exit code, "None" for an end by a signal.
inline std::string encoder_exit_message(const platform::ExitStatus& status) {
    return "ffmpeg 退出码 " + status.option_text();
}

inline std::string frame_mismatch_message(std::uint64_t frames, std::uint64_t expected) {
    return "质检帧数 " + std::to_string(frames) + " 与期望 " + std::to_string(expected) +
           " 不符，未发布";
}

inline std::string cancelled_message(int signal) {
    return "收到信号 " + std::to_string(signal) + "，渲染已中止，未发布";
}

}  // namespace teska::render
