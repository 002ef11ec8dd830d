// The joined file's check without a decode: how the prober's listing of a
// file's video is read, and how a joined file's listing is held against the
// parts' listings their checks made.

#include "render/join_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "render/prober_queries.h"
#include "render/video_listing.h"

namespace teska::render {
namespace {

using Parts = std::vector<std::optional<VideoListing>>;

// Builds the listing a report should be read into: packet lines lose their leading "packet," and
// keep a line feed each, while the stream line keeps only codec and hash. With the decoded count
// left out, a counted and an uncounted report of the same video compare equal.
VideoListing listing(const std::vector<std::string>& packets,
                     const std::string& stream = "h264,MD5:aa") {
    VideoListing out{stream, "", packets.size()};
    for (const std::string& packet : packets) out.packets += packet + "\n";
    return out;
}

TEST(VideoListingReport, ReadsPacketsThenOneStreamLineAndNothingElse) {
    struct Case {
        std::string name;
        std::string report;
        std::optional<std::string> decoded;  // "-" for no listing at all
    };
    const std::vector<Case> cases = {
        {"counted", "packet,30,K_,MD5:01\npacket,7,__,MD5:02\nstream,h264,2,MD5:aa\n", "2"},
        {"listed only", "packet,30,K_,MD5:01\npacket,7,__,MD5:02\nstream,h264,MD5:aa\n",
         std::nullopt},
        {"no final newline", "packet,30,K_,MD5:01\npacket,7,__,MD5:02\nstream,h264,2,MD5:aa", "2"},
        {"a bare count", "2\n", "-"},
        {"nothing", "", "-"},
        {"no stream line", "packet,30,K_,MD5:01\npacket,7,__,MD5:02\n", "-"},
        {"a line after the stream", "packet,30,K_,MD5:01\nstream,h264,2,MD5:aa\npacket,7,__,X\n",
         "-"},
        {"two streams", "packet,30,K_,MD5:01\nstream,h264,2,MD5:aa\nstream,h264,2,MD5:aa\n", "-"},
        {"a packet field missing", "packet,30,MD5:01\nstream,h264,1,MD5:aa\n", "-"},
        {"an empty packet field", "packet,30,,MD5:01\nstream,h264,1,MD5:aa\n", "-"},
        {"a stranger's line", "packet,30,K_,MD5:01\nwarning\nstream,h264,1,MD5:aa\n", "-"},
    };
    for (const Case& c : cases) {
        auto read = read_listing_report(c.report);
        // An empty optional is unequal to "-", so the "listed only" row goes on to the checks
        // below: it has a listing, just no decoded count.
        if (c.decoded == "-") {
            EXPECT_FALSE(read) << c.name;
            continue;
        }
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(read->decoded, c.decoded) << c.name;
        // One expected value serves all the accepted rows, because they hold the same two packets
        // and differ only in the count or the final line feed.
        EXPECT_EQ(read->listing, listing({"30,K_,MD5:01", "7,__,MD5:02"})) << c.name;
    }
}

TEST(VideoListingReport, APartsCheckGivesItsCountAndWhatTheSameReadListed) {
    // One report answers two questions: the count in its stream line becomes frames, and its
    // packet lines become the listing later compared with the join.
    FrameCount listed = read_part_check("packet,30,K_,MD5:01\nstream,h264,1,MD5:aa\n");
    EXPECT_EQ(listed.frames, 1u);
    EXPECT_FALSE(listed.no_video_frame);
    EXPECT_EQ(listed.listing, listing({"30,K_,MD5:01"}));
    // A count not to be read is none, listing or not.
    EXPECT_EQ(read_part_check("packet,30,K_,MD5:01\nstream,h264,1.5,MD5:aa\n").frames,
              std::nullopt);
    // A report without a listing is read as the count alone.
    FrameCount bare = read_part_check(" 12\n");
    // The blank before the number and the line feed after it do not spoil the count.
    EXPECT_EQ(bare.frames, 12u);
    EXPECT_FALSE(bare.listing);
    // An empty report is a finding, that there is no video frame; a report that is absent, as in
    // the next check, gives no count.
    EXPECT_TRUE(read_part_check("").no_video_frame);
    EXPECT_FALSE(read_part_check(std::nullopt).frames);
}

TEST(JoinComparison, OnlyTheVeryPacketsOfThePartsInOrderAreTheSame) {
    const Parts parts = {listing({"30,K_,MD5:01", "7,__,MD5:02"}),
                         listing({"31,K_,MD5:03", "8,__,MD5:04", "9,__,MD5:05"})};
    const std::vector<std::string> all = {"30,K_,MD5:01", "7,__,MD5:02", "31,K_,MD5:03",
                                          "8,__,MD5:04", "9,__,MD5:05"};
    struct Case {
        std::string name;
        VideoListing joined;
        bool same;
        // The frames to report. Where the number of packets differs it is the joined file's own, 3
        // when cut short and 6 with one more. Where it is equal it is the packets that match in
        // place, 5 - 1 = 4 for one changed packet and 0 for the swapped order, where no position
        // agrees. Other stream parameters give 0 even though all five packets match.
        std::uint64_t frames;
    };
    const std::vector<Case> cases = {
        {"the parts", listing(all), true, 5},
        {"cut short", listing({all[0], all[1], all[2]}), false, 3},
        {"a packet more", listing({all[0], all[1], all[2], all[3], all[4], all[4]}), false, 6},
        {"one packet's bytes differ", listing({all[0], all[1], all[2], "8,__,MD5:ff", all[4]}),
         false, 4},
        {"one packet's flags differ", listing({all[0], "7,K_,MD5:02", all[2], all[3], all[4]}),
         false, 4},
        {"the parts in the other order", listing({all[2], all[3], all[4], all[0], all[1]}), false,
         0},
        {"other parameters", listing(all, "h264,MD5:bb"), false, 0},
        {"another codec", listing(all, "hevc,MD5:aa"), false, 0},
    };
    for (const Case& c : cases) {
        JoinComparison seen = compare_join(parts, c.joined);
        EXPECT_EQ(seen.same, c.same) << c.name;
        EXPECT_EQ(seen.frames, c.frames) << c.name;
    }
    // A part that does not start with a keyframe is decoded as part of what
    // came before it in the join, not as its check decoded it.
    const Parts unkeyed = {parts[0], listing({"31,__,MD5:03", "8,__,MD5:04", "9,__,MD5:05"})};
    // The joined listing repeats both parts packet for packet, so the missing keyframe is all that
    // can refuse it, and no frame is counted despite the full match.
    JoinComparison seen =
        compare_join(unkeyed, listing({all[0], all[1], "31,__,MD5:03", all[3], all[4]}));
    EXPECT_FALSE(seen.same);
    EXPECT_EQ(seen.frames, 0u);
}

TEST(VideoListingReport, APartIsListedOnlyWhereItsListingFitsInAReport) {
    // The longest line a packet can have: nine digits of size, a key frame.
    std::string longest = "packet,123456789,K_,MD5:" + std::string(32, 'f') + "\n";
    // The longest line is 24 characters up to the hash, 32 of hash and a line feed, 57 bytes in
    // all. Raising MAX_LISTED_PACKETS, or lengthening what is listed for a packet, has to keep the
    // product below the output limit.
    EXPECT_LT(longest.size() * MAX_LISTED_PACKETS, platform::MAX_COLLECTED_OUTPUT);
    // Tells by the hash option whether the check of a part with this many frames also asks for a
    // listing.
    auto asks = [](std::uint64_t frames) {
        const auto args = part_check_command("p.mp4", frames, CountThreads::AllCores).args;
        return std::find(args.begin(), args.end(), "-show_data_hash") != args.end();
    };
    // The limit itself is still listed; one frame more is not.
    EXPECT_TRUE(asks(MAX_LISTED_PACKETS));
    EXPECT_FALSE(asks(MAX_LISTED_PACKETS + 1));
    // Above the limit the command is exactly the plain frame count, whose bare number
    // read_part_check accepts without a listing. This holds for either choice of threads.
    for (CountThreads threads : {CountThreads::One, CountThreads::AllCores}) {
        EXPECT_EQ(part_check_command("p.mp4", MAX_LISTED_PACKETS + 1, threads).args,
                  frame_count_command("p.mp4", threads).args);
    }
}

TEST(JoinComparison, EveryPartMustHaveBeenListed) {
    EXPECT_TRUE(every_part_listed(CheckedParts{3, {listing({"1,K_,a"}), listing({"2,K_,b"})}}));
    // One part without a listing is enough to fail, since the join could not be compared over that
    // stretch.
    EXPECT_FALSE(every_part_listed(CheckedParts{3, {listing({"1,K_,a"}), std::nullopt}}));
    // With no parts there is nothing to compare against, so the empty list counts as not listed
    // rather than as trivially complete.
    EXPECT_FALSE(every_part_listed(CheckedParts{0, {}}));
}

}  // namespace
}  // namespace teska::render
