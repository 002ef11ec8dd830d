#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "render/prober_queries.h"
#include "render/stop.h"
#include "render/video_listing.h"

namespace teska::render {

// The final check of the chunks' join. Every part's frames were decoded and
// counted by its own check, which listed its packets in the same read; a
// joined file whose video lists as exactly those parts' packets, in order,
// under the same parameters, hands a decoder the very bytes the checks
// decoded, each part from its own keyframe, so decoding it again would only
// count the same frames.

// What the part checks saw, in chunk order.
struct CheckedParts {
    std::uint64_t timeline_frames = 0;  // the sum of the parts' checked counts
    std::vector<std::optional<VideoListing>> listings;
};

// How a joined file's listing compares with the parts'.
struct JoinComparison {
    bool same = false;
    // When not the same: how many of its frames are the timeline's, as far
    // as the listing tells. Its packet count when that is not the parts'
    // total; with the parts' total, the packets equal to the part's packet at
    // the same place; none under other parameters, or when a part does not
    // start with a keyframe.
    std::uint64_t frames = 0;
};
JoinComparison compare_join(const std::vector<std::optional<VideoListing>>& parts,
                            const VideoListing& joined);

// Whether every part's check gave a listing to compare with.
bool every_part_listed(const CheckedParts& parts);

// The count the joined file `file` is published with, or why it is not.
// Without every part's listing, or without the joined file's, the full
// decode's count decides, as for a single run. A joined file that lists as
// the parts counts as their frames without any decode. One that does not is
// decoded after all, and refused as that count refuses it; one the count
// would pass is refused all the same, with the frames the listing found the
// timeline's.
std::variant<FrameCount, Stop> check_joined_video(int file, const CheckedParts& parts,
                                                  std::optional<std::uint64_t> expected_frames);

// The finished file's count, or why it is not published. Nothing else runs
// by now: a decode uses every core (one thread took longer than the encode
// of a long timeline). A single run's file is decoded; the chunks' checks
// decoded every frame already, so their join is checked as above.
std::variant<FrameCount, Stop> final_count(int file, bool single_run, const CheckedParts& parts,
                                           std::optional<std::uint64_t> expected_frames);

}  // namespace teska::render
