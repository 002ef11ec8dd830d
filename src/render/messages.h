#pragma once

// What the render says to the host: error codes and message texts, all in
// one place so the protocol can be read at a glance. The event types and exit
// statuses are the whole worker's: events/event_types.h, cli/exit_status.h.

#include <errno.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/tool_messages.h"
#include "events/event_types.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/system_limits.h"

namespace teska::render {

using events::CODE_MISSING_SOURCE;
inline constexpr std::string_view CODE_FFMPEG_SPAWN = "FFMPEG_SPAWN";
inline constexpr std::string_view CODE_RENDER_FAILED = "RENDER_FAILED";
inline constexpr std::string_view CODE_QC_FRAME_MISMATCH = "QC_FRAME_MISMATCH";
inline constexpr std::string_view CODE_PUBLISH_FAILED = "PUBLISH_FAILED";
// Another attempt of the same render (same output, same render id) is alive.
inline constexpr std::string_view CODE_RENDER_IN_PROGRESS = "RENDER_IN_PROGRESS";

// The text of an operating-system error: the system's own description, or
// the worker's for a refusal made before the system was asked.
inline std::string os_error_text(const platform::OsError& error) {
    using Refusal = platform::OsError::Refusal;
    switch (error.refusal) {
        case Refusal::NulInPath:
            return "路径含有 NUL 字符";
        case Refusal::DirectoryNotPrivate:
            return "新建的私有目录已被替换";
        case Refusal::NulInProgram:
        case Refusal::NulInArgument:
            return cli::start_error_text(error);
        case Refusal::None:
            break;
    }
    return error.message;
}

// An operating-system error as the host reads it. One that says a system
// limit was met names the limit, so that nobody looks for the fault at the
// output's destination or in a tool.
inline std::string os_error_message(const platform::OsError& error) {
    if (error.code == EMFILE) {
        auto limit = platform::open_files_limit();
        return error.message + "，已达到本进程可同时打开的文件数上限（RLIMIT_NOFILE " +
               (limit ? std::to_string(*limit) : std::string("unlimited")) + "）";
    }
    if (error.code == ENFILE) {
        return error.message + "，已达到系统可同时打开的文件总数上限（fs.file-max）";
    }
    return os_error_text(error);
}

// Whether the error is a system limit rather than a fault of a path.
inline bool is_limit(const platform::OsError& error) {
    return error.code == EMFILE || error.code == ENFILE;
}

// The code of an encoder that could not be started: a limit of the system is
// no fault of the encoder's path.
inline std::string_view spawn_failure_code(const platform::OsError& error) {
    return is_limit(error) ? CODE_RENDER_FAILED : CODE_FFMPEG_SPAWN;
}

// A formal render refuses a clip that has no source.
inline std::string placeholder_refused_message(std::string_view clip_id) {
    std::string message = "镜头 ";
    message.append(clip_id);
    message.append(" 无源文件，正式渲染拒绝占位");
    return message;
}

// "Some(N)" for an exit code, "None" for an end by a signal.
inline std::string encoder_exit_message(const platform::ExitStatus& status) {
    return "ffmpeg 退出码 " + status.reported_code();
}

inline std::string frame_mismatch_message(std::uint64_t frames, std::uint64_t expected) {
    return "质检帧数 " + std::to_string(frames) + " 与期望 " + std::to_string(expected) +
           " 不符，未发布";
}

// A prober that ran and printed no count read no video frame at all.
inline std::string no_video_frame_message() { return "质检未读到任何视频帧，未发布"; }

inline std::string temp_busy_message(std::string_view temp_path) {
    return "临时文件 " + std::string(temp_path) + " 正由另一个仍在运行的渲染尝试使用，未开始编码";
}

inline std::string temp_not_removable_message(std::string_view temp_path,
                                              std::string_view os_error) {
    return "临时路径 " + std::string(temp_path) + " 上已有不属于本次渲染的文件且无法移除：" +
           std::string(os_error);
}

inline std::string temp_not_created_message(std::string_view temp_path, std::string_view os_error) {
    return "无法创建临时文件 " + std::string(temp_path) + "：" + std::string(os_error);
}

inline std::string temp_unsettled_message(std::string_view temp_path) {
    return "临时路径 " + std::string(temp_path) + " 不断被替换，未开始编码";
}

inline std::string private_directory_message(std::string_view prefix, std::string_view os_error) {
    return "无法在输出目录中创建本次渲染的私有目录 " + std::string(prefix) + "XXXXXX：" +
           std::string(os_error);
}

inline std::string chunk_file_message(std::string_view name, std::string_view os_error) {
    return "无法写入本次渲染的文件 " + std::string(name) + "：" + std::string(os_error);
}

inline std::string chunk_read_message(std::string_view name, std::string_view os_error) {
    return "无法读取本次渲染的文件 " + std::string(name) + "：" + std::string(os_error);
}

inline std::string temp_replaced_message(std::string_view temp_path) {
    return "临时文件 " + std::string(temp_path) + " 已被替换或另有链接，未发布";
}

// `role` names the path ("输出路径" or "临时路径"), `other` what it collides with.
inline std::string same_file_message(std::string_view role, std::string_view path,
                                     std::string_view other) {
    return std::string(role) + " " + std::string(path) + " 与" + std::string(other) +
           "是同一文件，未开始渲染";
}

inline std::string source_of_clip(std::string_view clip_id) {
    return "镜头 " + std::string(clip_id) + " 的源文件";
}

inline constexpr std::string_view ROLE_OUTPUT = "输出路径";
inline constexpr std::string_view ROLE_TEMP = "临时路径";
inline constexpr std::string_view SUBTITLE_FILE = "字幕文件";

inline std::string output_not_a_file_message(std::string_view output_path) {
    return "输出路径 " + std::string(output_path) + " 已存在且不是普通文件或符号链接，未开始渲染";
}

// A sound check that could not tell whether the clip's source has sound:
// rendering it silent could drop its sound without a word.
inline std::string sound_check_failed_message(std::string_view clip_id, std::string_view cause) {
    return "镜头 " + std::string(clip_id) + " 的声音检查失败：" + std::string(cause) + "，未发布";
}

// The worker could not get the memory the render needs.
inline constexpr std::string_view OUT_OF_MEMORY_MESSAGE = "内存不足，渲染已中止，未发布";

inline std::string cancelled_message(int signal) {
    return "收到信号 " + std::to_string(signal) + "，渲染已中止，未发布";
}

// A render whose chunks run as separate tasks keeps its parts in a directory
// of its own beside the output.
inline std::string parts_directory_refused_message(std::string_view path) {
    return "分段目录 " + std::string(path) + " 不是本用户建立的私有目录，未使用";
}

inline std::string parts_missing_message(std::string_view path) {
    return "分段目录 " + std::string(path) + " 不存在，没有可合并的分段，未发布";
}

inline std::string chunk_out_of_range_message(std::uint64_t chunk, std::uint64_t chunks) {
    return "分段 " + std::to_string(chunk) + " 不存在：时间线共 " + std::to_string(chunks) + " 段";
}

// Why the join does not take chunk `chunk`.
inline std::string chunk_not_done_message(std::uint64_t chunk, std::string_view why) {
    return "第 " + std::to_string(chunk) + " 段" + std::string(why) + "，未发布";
}
inline constexpr std::string_view CHUNK_NO_RECORD = "没有通过检查的记录";
inline constexpr std::string_view CHUNK_RECORD_MISMATCH = "的文件与其检查记录不符";

inline std::string chunk_failed_message(std::uint64_t chunk, std::string_view code,
                                        std::string_view message) {
    return "第 " + std::to_string(chunk) + " 段失败（" + std::string(code) + "：" +
           std::string(message) + "），未发布";
}

}  // namespace teska::render
