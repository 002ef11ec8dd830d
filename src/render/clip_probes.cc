#include "render/clip_probes.h"

#include <variant>

#include "cli/media_tools.h"
#include "cli/tool_arguments.h"
#include "json/reader.h"
#include "render/input_seek.h"
#include "render/prober_queries.h"

namespace teska::render {

namespace {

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
    // yuv420p, yuvj420p, yuv422p10le, yuva444p...: the formats whose name says
    // YUV. Any other (RGB, grey, paletted, packed, none) is not taken as YUV.
    facts.yuv_picture = string_member(stream, "pix_fmt").starts_with("yuv");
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

}  // namespace

platform::Command source_facts_command(const SourceInput& source) {
    return platform::Command{
        cli::MediaTools::prober_path(),
        {"-v", "error", "-show_entries",
         "stream=codec_type,codec_name,sample_rate,time_base,channels,field_order,color_transfer,"
         "color_range,pix_fmt:stream_disposition=default,attached_pic:format=format_name",
         "-of", "json", source.argument}};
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

std::optional<platform::Command> clip_probe_command(const manifest::Clip& clip) {
    // Every source is asked the same: whether its pictures are interlaced or
    // HDR and how many channels its sound has decide its chains wherever
    // its window starts.
    if (!clip.source) return std::nullopt;
    return source_facts_command(*clip.source);
}

void take_probe_report(ClipPlan& plan, const std::optional<std::string>& report) {
    std::optional<SourceFacts> facts = read_source_facts(report);
    // A report of another shape still says whether there is sound, as the
    // plain question's does; nothing else is taken from it.
    bool has_audio = facts ? facts->has_audio : lists_audio_stream(report);
    plan.audio = has_audio ? AudioSource::Source : AudioSource::Silence;
    if (!facts) return;
    plan.scan = facts->scan;
    plan.transfer = facts->transfer;
    plan.full_range = facts->full_range;
    plan.audio_channels = facts->audio_channels;
    plan.audio_stream = facts->audio_stream;
    plan.still = facts->still;
    plan.yuv_picture = facts->yuv_picture;
    plan.start_by_streams_read = !start_over_every_stream(*facts);
    // A still is one picture at the file's start: a seek would pass it.
    if (!plan.still) plan_seek(plan, *facts);
}

ClipPlan plan_probed_clip(const manifest::Clip& clip, std::uint64_t index,
                          const RenderProfile& profile, const std::optional<std::string>& report) {
    ClipPlan plan = plan_clip(clip, index, profile, false);
    if (clip.source) take_probe_report(plan, report);
    return plan;
}

}  // namespace teska::render
