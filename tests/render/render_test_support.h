#pragma once

// Shared by the render's black-box tests: manifests built as JSON values (so
// paths with quotes or Chinese need no hand escaping) and the event lines a
// render writes after admission.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "support/harness.h"

namespace teska::render::test {

using json::Array;
using json::Object;
using json::Value;

inline Value frames(std::uint64_t first, std::uint64_t end) { return Value(Array{first, end}); }

// `source_frames` null leaves the member out.
inline Value clip(const std::string& id, std::optional<std::string> source,
                  Value source_frames = nullptr,
                  std::optional<std::uint64_t> duration = std::nullopt) {
    Object c;
    c.insert("clip_id", id);
    if (source) c.insert("source", *source);
    if (!source_frames.is_null()) c.insert("source_frames", std::move(source_frames));
    if (duration) c.insert("duration_frames", *duration);
    return Value(std::move(c));
}

// A clip without a source: a black, silent placeholder in a preview.
inline Value placeholder(const std::string& id, std::uint64_t duration) {
    return clip(id, std::nullopt, nullptr, duration);
}

inline Value profile(std::uint64_t width, std::uint64_t height, std::uint64_t num,
                     std::uint64_t den) {
    Object p;
    p.insert("width", width);
    p.insert("height", height);
    p.insert("fps", Value(Array{num, den}));
    return Value(std::move(p));
}

// A manifest of protocol 1 with the given members added.
inline std::string manifest_text(const std::string& render_id, Array clips,
                                 std::vector<json::Member> members) {
    Object m;
    m.insert("protocol", 1);
    m.insert("render_id", render_id);
    m.insert("clips", Value(std::move(clips)));
    for (auto& [key, value] : members) m.insert(key, std::move(value));
    return json::to_compact_text(Value(std::move(m)));
}

// The lines after "accepted" and the validate "progress"; empty when
// admission did not get that far (the test then fails on the comparison).
inline std::vector<std::string> render_lines(const testing::RunResult& run) {
    std::vector<std::string> lines = run.out_lines();
    if (lines.size() < 2 || lines[0].find("\"type\":\"accepted\"") == std::string::npos ||
        lines[1].find("\"stage\":\"validate\"") == std::string::npos) {
        return {"(admission did not pass)"};
    }
    return {lines.begin() + 2, lines.end()};
}

inline std::string error_line(const std::string& render_id, std::uint64_t seq,
                              const std::string& code, const std::string& message) {
    return R"({"attempt":1,"code":")" + code + R"(","message":")" + message +
           R"(","render_id":")" + render_id + R"(","seq":)" + std::to_string(seq) +
           R"(,"type":"error"})";
}

inline std::string number_or_null(std::optional<std::uint64_t> n) {
    return n ? std::to_string(*n) : "null";
}

inline std::string progress_line(const std::string& render_id, std::uint64_t seq,
                                 std::uint64_t done, std::optional<std::uint64_t> total) {
    return R"({"attempt":1,"frames_done":)" + std::to_string(done) + R"(,"frames_total":)" +
           number_or_null(total) + R"(,"render_id":")" + render_id + R"(","seq":)" +
           std::to_string(seq) + R"(,"stage":"render","type":"progress"})";
}

inline std::string done_line(const std::string& render_id, std::uint64_t seq,
                             const std::string& output, std::optional<std::uint64_t> frames,
                             std::optional<std::uint64_t> total) {
    return R"({"attempt":1,"frames":)" + number_or_null(frames) + R"(,"frames_total":)" +
           number_or_null(total) + R"(,"output":")" + output + R"(","render_id":")" + render_id +
           R"(","seq":)" + std::to_string(seq) + R"(,"stage":"render","type":"done"})";
}

}  // namespace teska::render::test
