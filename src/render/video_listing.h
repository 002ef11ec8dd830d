#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace teska::render {

// What the prober lists of a file's first video stream by reading its
// container alone: the codec and a digest of its parameter sets, then every
// packet's size, flags and a digest of its bytes, in the file's order. Two
// streams with equal listings hand a decoder the same bytes.
struct VideoListing {
    std::string stream;   // "codec,parameter digest"
    std::string packets;  // "size,flags,digest\n" for each packet
    std::uint64_t packet_count = 0;
    bool operator==(const VideoListing&) const = default;
};

// A report of the listing's question: the listing, and the count of decoded
// frames when the same read also decoded them (as a text, to be read by the
// count's own rule).
struct ListingReport {
    VideoListing listing;
    std::optional<std::string> decoded;
};

// How many threads the prober decodes with.
enum class CountThreads {
    One,       // beside other work, or a small file
    AllCores,  // the whole machine is free for it
};

// The prober's command for the listing of `path`, no frame decoded.
platform::Command video_listing_command(std::string_view path);
// The same, with every frame decoded (on `threads`) and counted by the same
// read: the count and the listing then describe the same bytes, whatever
// happens to the file afterwards.
platform::Command counted_listing_command(std::string_view path, CountThreads threads);

// The most packets a listing is asked for: a report is collected up to
// platform::MAX_COLLECTED_OUTPUT, and no packet's line is 64 bytes long.
inline constexpr std::uint64_t MAX_LISTED_PACKETS = platform::MAX_COLLECTED_OUTPUT / 64;

// The check of a part of `frames` frames: counted_listing_command while its
// listing fits in a report, else the count alone, on `threads`.
platform::Command part_check_command(std::string_view path, std::uint64_t frames,
                                     CountThreads threads);

// Reads a report of either command: any number of packet lines, then one
// stream line. Anything else is no listing.
std::optional<ListingReport> read_listing_report(std::string_view report);

// The listing of the worker's open `file` (handed to the prober), or none
// when the prober could not be run or its report is no listing or was cut.
std::optional<VideoListing> list_video(int file);

}  // namespace teska::render
