#include "render/input_seek.h"

#include <array>
#include <cmath>
#include <variant>

#include "cli/media_tools.h"
#include "cli/tool_arguments.h"
#include "json/reader.h"

namespace teska::render {

namespace {

constexpr double MICROSECONDS = 1e6;

constexpr std::array<std::string_view, 2> SEEKABLE_FORMATS = {"mov,mp4,m4a,3gp,3g2,mj2",
                                                              "matroska,webm"};
constexpr std::array<std::string_view, 6> SEEKABLE_VIDEO = {"h264",  "hevc",  "prores",
                                                            "dnxhd", "mjpeg", "mpeg4"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    for (std::string_view entry : list) {
        if (entry == name) return true;
    }
    return false;
}

std::string string_member(const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

bool disposed(const json::Value& stream, std::string_view which) {
    const json::Value* disposition = stream.find("disposition");
    if (disposition == nullptr || !disposition->is_object()) return false;
    const json::Value* flag = disposition->find(which);
    return flag != nullptr && flag->is_unsigned() && flag->as_unsigned() == 1;
}

// The field order names the field stored first, then the one shown first:
// the second letter is the one that comes first in time.
void read_picture(const json::Value& stream, SourceFacts& facts) {
    std::string order = string_member(stream, "field_order");
    if (order == "tt" || order == "bt") facts.scan = Scan::TopFieldFirst;
    if (order == "bb" || order == "tb") facts.scan = Scan::BottomFieldFirst;
    std::string transfer = string_member(stream, "color_transfer");
    if (transfer == "smpte2084") facts.transfer = Transfer::Pq;
    if (transfer == "arib-std-b67") facts.transfer = Transfer::Hlg;
    facts.full_range = string_member(stream, "color_range") == "pc";
    facts.still = disposed(stream, "attached_pic");
}

bool is_default(const json::Value& stream) { return disposed(stream, "default"); }

void read_sound(const json::Value& stream, SourceFacts& facts) {
    facts.has_audio = true;
    facts.audio_codec = string_member(stream, "codec_name");
    facts.audio_sample_rate = string_member(stream, "sample_rate");
    facts.audio_time_base = string_member(stream, "time_base");
    const json::Value* channels = stream.find("channels");
    facts.audio_channels =
        channels != nullptr && channels->is_unsigned() ? channels->as_unsigned() : 0;
}

bool sound_seeks_exactly(const SourceFacts& facts) {
    return facts.audio_codec.starts_with("pcm_") && facts.audio_sample_rate == "48000" &&
           facts.audio_time_base == "1/48000";
}

}  // namespace

bool may_seek(const ClipPlan& plan) {
    return plan.source && plan.start_seconds >= SEEK_FROM_SECONDS &&
           std::isfinite(plan.start_seconds);
}

platform::Command source_facts_command(std::string_view source) {
    return platform::Command{
        cli::MediaTools::prober_path(),
        {"-v", "error", "-show_entries",
         "stream=codec_type,codec_name,sample_rate,time_base,channels,field_order,color_transfer,"
         "color_range:stream_disposition=default,attached_pic:format=format_name",
         "-of", "json", cli::file_argument(source, cli::ColonPaths::AsFiles)}};
}

std::optional<SourceFacts> read_source_facts(const std::optional<std::string>& report) {
    if (!report) return std::nullopt;
    auto parsed = json::parse_document(*report);
    const auto* document = std::get_if<json::Value>(&parsed);
    if (document == nullptr) return std::nullopt;
    const json::Value* format = document->find("format");
    const json::Value* streams = document->find("streams");
    if (format == nullptr || streams == nullptr || !streams->is_array()) return std::nullopt;
    SourceFacts facts;
    facts.format_name = string_member(*format, "format_name");
    bool seen_video = false;
    bool default_sound = false;
    std::uint64_t audio_streams = 0;
    for (const json::Value& stream : streams->as_array()) {
        std::string type = string_member(stream, "codec_type");
        if (type == "video" && !seen_video) {
            seen_video = true;
            facts.video_codec = string_member(stream, "codec_name");
            read_picture(stream, facts);
        } else if (type == "audio") {
            // The track marked default is the one a player plays; without
            // one, the first.
            bool marked = is_default(stream);
            if (!facts.has_audio || (marked && !default_sound)) {
                read_sound(stream, facts);
                facts.audio_stream = audio_streams;
                default_sound = marked;
            }
            ++audio_streams;
        }
    }
    return facts;
}

void plan_seek(ClipPlan& plan, const SourceFacts& facts) {
    plan.seek_us.reset();
    plan.sound_apart = false;
    if (!may_seek(plan) || !listed(SEEKABLE_FORMATS, facts.format_name) ||
        !listed(SEEKABLE_VIDEO, facts.video_codec)) {
        return;
    }
    double seek = std::floor((plan.start_seconds - SEEK_MARGIN_SECONDS) * MICROSECONDS);
    plan.seek_us = static_cast<std::uint64_t>(seek);
    plan.sound_apart = plan.audio == AudioSource::Source && !sound_seeks_exactly(facts);
}

}  // namespace teska::render
