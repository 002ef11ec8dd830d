#pragma once

// Measuring rendered files with the real tools: what the prober says of a
// stream, the pictures as grey levels and the sound as float samples, and
// the few readings the studio-source tests take from them (how wide the
// picture is inside its black bars, where a flash falls, where a beep
// starts, how loud the sound gets).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "render/render_test_support.h"

namespace teska::render::test {

// ffprobe's values for one stream: `entries` such as
// "stream=sample_aspect_ratio,display_aspect_ratio", one "a|b" line.
inline std::string stream_values(const std::string& path, const std::string& stream,
                                 const std::string& entries) {
    std::string out = run_tool(REAL_FFPROBE, {"-v", "error", "-select_streams", stream,
                                              "-show_entries", entries, "-of", "csv=p=0:s=|", path})
                          .out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

inline double stream_duration(const std::string& path, const std::string& stream) {
    return std::strtod(stream_values(path, stream, "stream=duration").c_str(), nullptr);
}

// Each frame's time, in presentation order.
inline Lines frame_times(const std::string& path) {
    Lines times;
    for (const std::string& line : split_lines(
             run_tool(REAL_FFPROBE, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "frame=pts_time", "-of", "csv=p=0", path})
                 .out)) {
        // A keyframe's line goes on with its side data.
        std::string time = line.substr(0, line.find(','));
        if (!time.empty()) times.push_back(time);
    }
    return times;
}

// Every picture of the file as width * height grey levels.
struct Pictures {
    int width = 0;
    int height = 0;
    std::vector<std::string> frames;

    int at(std::size_t frame, int x, int y) const {
        return static_cast<unsigned char>(
            frames[frame][static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)]);
    }
    // Pixels brighter than `level` along the middle row: the width of a
    // bright picture between black bars.
    int bright_width(std::size_t frame, int level = 100) const {
        int count = 0;
        for (int x = 0; x < width; ++x) count += at(frame, x, height / 2) > level ? 1 : 0;
        return count;
    }
    double mean(std::size_t frame) const {
        double sum = 0;
        for (char c : frames[frame]) sum += static_cast<unsigned char>(c);
        return frames[frame].empty() ? 0 : sum / static_cast<double>(frames[frame].size());
    }
};

// Scaled to `width` x `height` when the file's pictures have another size.
inline Pictures pictures(const std::string& path, int width, int height) {
    std::string raw =
        run_tool(REAL_FFMPEG, {"-v", "error", "-i", path, "-vf",
                               "scale=" + std::to_string(width) + ":" + std::to_string(height),
                               "-f", "rawvideo", "-pix_fmt", "gray", "-"})
            .out;
    Pictures result{width, height, {}};
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t at = 0; at + size <= raw.size(); at += size) {
        result.frames.push_back(raw.substr(at, size));
    }
    return result;
}

// The sound decoded as interleaved float samples at 48000 Hz.
struct Sound {
    int channels = 0;
    std::vector<float> samples;

    std::size_t length() const { return channels ? samples.size() / channels : 0; }
    float peak(int channel, std::size_t from = 0, std::size_t to = SIZE_MAX) const {
        float max = 0;
        for (std::size_t i = from; i < to && i < length(); ++i) {
            max = std::max(max, std::fabs(samples[i * channels + channel]));
        }
        return max;
    }
    // The first sample at or after `from` louder than `level` on any
    // channel, or `to` when there is none before it.
    std::size_t onset(std::size_t from, std::size_t to, float level = 0.1f) const {
        for (std::size_t i = from; i < to && i < length(); ++i) {
            for (int c = 0; c < channels; ++c) {
                if (std::fabs(samples[i * channels + c]) > level) return i;
            }
        }
        return to;
    }
};

// The file's own channels, decoded without mixing.
inline Sound sound(const std::string& path, int channels) {
    std::string raw = run_tool(REAL_FFMPEG, {"-v", "error", "-i", path, "-vn", "-f", "f32le", "-ar",
                                             "48000", "-"})
                          .out;
    Sound result{channels, std::vector<float>(raw.size() / sizeof(float))};
    std::memcpy(result.samples.data(), raw.data(), result.samples.size() * sizeof(float));
    return result;
}

// A tone of `hz` in samples [from, to) of one channel of `heard`, fitted by
// least squares as amplitude * sin(2 pi hz t / 48000 + phase), t counted
// from the file's first sample: how loud it is and, from its phase, where it
// lies in time.
struct Tone {
    double amplitude = 0;
    double phase = 0;  // radians, -pi to pi
};
inline Tone fit_tone(const Sound& heard, int channel, std::size_t from, std::size_t to, double hz) {
    const double w = 2 * M_PI * hz / 48000;
    double cc = 0, cs = 0, ss = 0, xc = 0, xs = 0;
    for (std::size_t i = from; i < to && i < heard.length(); ++i) {
        double c = std::cos(w * static_cast<double>(i));
        double s = std::sin(w * static_cast<double>(i));
        double x = heard.samples[i * heard.channels + channel];
        cc += c * c;
        cs += c * s;
        ss += s * s;
        xc += x * c;
        xs += x * s;
    }
    double det = cc * ss - cs * cs;
    if (det == 0) return {};
    double p = (xc * ss - xs * cs) / det;  // the cosine's weight
    double q = (xs * cc - xc * cs) / det;  // the sine's weight
    return {std::hypot(p, q), std::atan2(p, q)};
}

// What ffmpeg's interlace detector makes of each picture of the file on its
// own: frames it finds top field first, bottom field first, progressive and
// undecided; only those `pick` lets through, when given (a filter such as
// "trim=...").
struct FieldCounts {
    int tff = -1, bff = -1, progressive = -1, undetermined = -1;
};
inline FieldCounts detect_fields(const std::string& path, const std::string& pick = "") {
    std::string log =
        run_tool(REAL_FFMPEG, {"-v", "info", "-nostats", "-i", path, "-vf",
                               pick.empty() ? "idet" : pick + ",idet", "-f", "null", "-"})
            .err;
    FieldCounts counts;
    std::size_t at = log.find("Single frame detection:");
    if (at != std::string::npos) {
        std::sscanf(log.c_str() + at,
                    "Single frame detection: TFF: %d BFF: %d Progressive: %d Undetermined: %d",
                    &counts.tff, &counts.bff, &counts.progressive, &counts.undetermined);
    }
    return counts;
}

// Makes a file with ffmpeg from its arguments (after "-v error -y");
// "" or the failed run's description.
inline std::string make_file(std::vector<std::string> args) {
    args.insert(args.begin(), {"-v", "error", "-y"});
    RunResult made = run_tool(REAL_FFMPEG, std::move(args));
    return made.code == 0 ? "" : made.describe();
}

}  // namespace teska::render::test
