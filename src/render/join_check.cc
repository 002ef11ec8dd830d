#include "render/join_check.h"

#include <string_view>

#include "platform/cancellation.h"
#include "render/frame_check.h"

namespace teska::render {

namespace {

// The next packet line of `text` from `at` on, "" at the end.
std::string_view next_line(std::string_view text, std::size_t& at) {
    if (at >= text.size()) return {};
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    return line;
}

bool starts_with_keyframe(const VideoListing& part) {
    std::size_t first = part.packets.find(',');
    return first != std::string::npos && part.packets.compare(first + 1, 1, "K") == 0;
}

// The joined packets equal to the parts' packet at the same place.
std::uint64_t packets_in_place(const std::vector<std::optional<VideoListing>>& parts,
                               const VideoListing& joined) {
    std::uint64_t equal = 0;
    std::size_t at_joined = 0;
    for (const auto& part : parts) {
        std::size_t at_part = 0;
        for (std::uint64_t k = 0; k < part->packet_count; ++k) {
            if (next_line(part->packets, at_part) == next_line(joined.packets, at_joined)) ++equal;
        }
    }
    return equal;
}

}  // namespace

bool every_part_listed(const CheckedParts& parts) {
    if (parts.listings.empty()) return false;
    for (const auto& listing : parts.listings) {
        if (!listing) return false;
    }
    return true;
}

JoinComparison compare_join(const std::vector<std::optional<VideoListing>>& parts,
                            const VideoListing& joined) {
    std::uint64_t total = 0;
    bool same_parameters = true;
    for (const auto& part : parts) {
        total += part->packet_count;
        // Another part's parameters would decode its packets as something
        // else than what its check decoded.
        if (part->stream != joined.stream || !starts_with_keyframe(*part)) same_parameters = false;
    }
    if (joined.packet_count != total) return {false, joined.packet_count};
    if (!same_parameters) return {false, 0};
    std::uint64_t equal = packets_in_place(parts, joined);
    return {equal == total, equal};
}

std::variant<FrameCount, Stop> check_joined_video(int file, const CheckedParts& parts,
                                                  std::optional<std::uint64_t> expected_frames) {
    std::optional<VideoListing> joined;
    if (every_part_listed(parts) && parts.timeline_frames <= MAX_LISTED_PACKETS) {
        joined = list_video(file);
    }
    std::optional<JoinComparison> seen;
    if (joined) seen = compare_join(parts.listings, *joined);
    if (seen && seen->same) return FrameCount{parts.timeline_frames, false, std::nullopt};

    // A listing cut short by the signal tells nothing; no decode after it.
    if (platform::cancelled()) return Stop::cancelled();
    // Rare (a fault), so the decode's cost no longer matters: whatever it
    // refuses is refused as it always was.
    FrameCount count = count_video_frames(file, CountThreads::AllCores);
    if (auto refused = check_output_frames(count, expected_frames)) return std::move(*refused);
    if (!seen) return count;
    // The count passes a file whose video is not what the parts' checks
    // decoded: a part swapped for one of the same length, a packet damaged
    // past the decoder's notice. Never against a target it equals, which
    // would read as no difference at all.
    std::uint64_t target = expected_frames.value_or(parts.timeline_frames);
    if (target == seen->frames) target = parts.timeline_frames;
    return frame_mismatch(seen->frames, target);
}

std::variant<FrameCount, Stop> final_count(int file, bool single_run, const CheckedParts& parts,
                                           std::optional<std::uint64_t> expected_frames) {
    if (single_run) return count_video_frames(file, CountThreads::AllCores);
    return check_joined_video(file, parts, expected_frames);
}

}  // namespace teska::render
