#include "render/video_listing.h"

#include <variant>
#include <vector>

#include "cli/media_tools.h"
#include "cli/tool_arguments.h"
#include "platform/utf8.h"
#include "render/prober_queries.h"

namespace teska::render {

namespace {

constexpr std::string_view PACKET_PREFIX = "packet,";
constexpr std::string_view STREAM_PREFIX = "stream,";

// The fields of one line, split at every comma (no value of these lines
// holds one).
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t comma = line.find(',');
        out.push_back(line.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        line.remove_prefix(comma + 1);
    }
}

bool all_present(const std::vector<std::string_view>& values) {
    for (std::string_view value : values) {
        if (value.empty()) return false;
    }
    return true;
}

platform::Command listing_command(std::string_view path, bool decoded, CountThreads threads) {
    platform::Command command{cli::MediaTools::prober_path(), {"-v", "error"}};
    if (decoded) {
        if (threads == CountThreads::AllCores) {
            command.args.insert(command.args.end(), {"-threads", "0"});
        }
        // Without the deblocking filter every frame is still decoded and
        // counted (it only smooths pictures, which nothing here looks at),
        // for less work: a 216-frame 1920x1080 part took 1.35 s of CPU
        // instead of 1.64 s on one thread, 1.56 s instead of 1.90 s on all.
        command.args.insert(command.args.end(), {"-skip_loop_filter", "all", "-count_frames"});
    }
    // The stream's fields come in the prober's own order: codec, the count
    // when asked, the parameter digest.
    command.args.insert(command.args.end(),
                        {"-select_streams", "v:0", "-show_data_hash", "md5", "-show_entries",
                         std::string("packet=size,flags,data_hash:stream=codec_name,") +
                             (decoded ? "nb_read_frames," : "") + "extradata_hash",
                         "-of", "csv=p=1", cli::file_argument(path, cli::ColonPaths::AsFiles)});
    return command;
}

}  // namespace

platform::Command video_listing_command(std::string_view path) {
    return listing_command(path, false, CountThreads::One);
}

platform::Command counted_listing_command(std::string_view path, CountThreads threads) {
    return listing_command(path, true, threads);
}

platform::Command part_check_command(std::string_view path, std::uint64_t frames,
                                     CountThreads threads) {
    // A cut listing would lose the count at its end.
    if (frames > MAX_LISTED_PACKETS) return frame_count_command(path, threads);
    return counted_listing_command(path, threads);
}

std::optional<ListingReport> read_listing_report(std::string_view report) {
    ListingReport read;
    bool ended = false;
    while (!report.empty()) {
        std::size_t newline = report.find('\n');
        std::string_view line = report.substr(0, newline);
        report.remove_prefix(newline == std::string_view::npos ? report.size() : newline + 1);
        if (line.empty()) continue;
        // Nothing may follow the stream line: a second one is another stream.
        if (ended) return std::nullopt;
        if (line.starts_with(PACKET_PREFIX)) {
            line.remove_prefix(PACKET_PREFIX.size());
            if (fields(line).size() != 3 || !all_present(fields(line))) return std::nullopt;
            read.listing.packets.append(line).push_back('\n');
            ++read.listing.packet_count;
            continue;
        }
        if (!line.starts_with(STREAM_PREFIX)) return std::nullopt;
        std::vector<std::string_view> values = fields(line.substr(STREAM_PREFIX.size()));
        if ((values.size() != 2 && values.size() != 3) || !all_present(values)) {
            return std::nullopt;
        }
        read.listing.stream = std::string(values.front()) + "," + std::string(values.back());
        if (values.size() == 3) read.decoded = std::string(values[1]);
        ended = true;
    }
    if (!ended) return std::nullopt;
    return read;
}

std::optional<VideoListing> list_video(int file) {
    platform::Command command = video_listing_command(platform::handed_descriptor_path(0));
    command.descriptors = {file};
    auto ran = platform::run_collect(command, platform::InputMode::Empty,
                                     platform::OutputMode::Collect, platform::ErrorMode::Drop);
    const auto* collected = std::get_if<platform::Collected>(&ran);
    if (collected == nullptr || collected->out_cut) return std::nullopt;
    auto read = read_listing_report(platform::decode_utf8_lossy(collected->out));
    if (!read || read->decoded) return std::nullopt;
    return std::move(read->listing);
}

}  // namespace teska::render
