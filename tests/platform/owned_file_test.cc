// The owner of a file that other programs write by name: who may take the
// path, and what its end leaves behind.

#include "platform/owned_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <variant>

#include "support/harness.h"

namespace teska::platform {
namespace {

using teska::testing::file_exists;
using teska::testing::read_file;
using teska::testing::TempDir;

TEST(OwnedFile, OneOwnerAtATimeAndItsFileGoesWithIt) {
    TempDir dir;
    const std::string path = dir.file("part.mp4");
    {
        auto first = OwnedFile::claim(path);
        ASSERT_TRUE(std::holds_alternative<OwnedFile>(first));
        ASSERT_EQ(::write(std::get<OwnedFile>(first).fd(), "MINE", 4), 4);

        // flock locks belong to the open file, so a second claim in this
        // process meets the lock just as another process would.
        auto second = OwnedFile::claim(path);
        ASSERT_TRUE(std::holds_alternative<OwnedFile::ClaimError>(second));
        EXPECT_EQ(std::get<OwnedFile::ClaimError>(second).failure, OwnedFile::ClaimFailure::Busy);
        EXPECT_EQ(read_file(path), "MINE");
        EXPECT_TRUE(std::get<OwnedFile>(first).still_owned());
    }
    EXPECT_FALSE(file_exists(path));
    EXPECT_TRUE(std::holds_alternative<OwnedFile>(OwnedFile::claim(path)));
}

TEST(OwnedFile, AKeptFileIsALeftoverThatTheNextOwnerReplaces) {
    TempDir dir;
    const std::string path = dir.file("part.mp4");
    {
        auto kept = OwnedFile::claim(path);
        ASSERT_TRUE(std::holds_alternative<OwnedFile>(kept));
        ASSERT_EQ(::write(std::get<OwnedFile>(kept).fd(), "KEPT", 4), 4);
        std::get<OwnedFile>(kept).keep();
    }
    EXPECT_EQ(read_file(path), "KEPT");
    // The dead owner's encoder, still writing by its open descriptor.
    int late_writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(late_writer, 0);
    auto next = OwnedFile::claim(path);
    ASSERT_TRUE(std::holds_alternative<OwnedFile>(next));
    ASSERT_EQ(::write(late_writer, "LATE", 4), 4);
    ::close(late_writer);
    EXPECT_EQ(read_file(path), "");
}

TEST(OwnedFile, WhatReplacedTheFileIsNeverRemoved) {
    TempDir dir;
    const std::string path = dir.file("part.mp4");
    {
        auto renamed = OwnedFile::claim(path);
        ASSERT_TRUE(std::holds_alternative<OwnedFile>(renamed));
        EXPECT_EQ(std::get<OwnedFile>(renamed).rename_to(dir.file("final.mp4")), std::nullopt);
        dir.write("part.mp4", "NEXT ATTEMPT");
    }
    EXPECT_EQ(read_file(path), "NEXT ATTEMPT");
    EXPECT_TRUE(file_exists(dir.file("final.mp4")));

    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto swapped = OwnedFile::claim(path);
    ASSERT_TRUE(std::holds_alternative<OwnedFile>(swapped));
    ASSERT_EQ(::rename(path.c_str(), dir.file("away.mp4").c_str()), 0);
    dir.write("part.mp4", "PLANTED");
    OwnedFile& owner = std::get<OwnedFile>(swapped);
    EXPECT_FALSE(owner.still_owned());
    owner.remove();
    EXPECT_EQ(read_file(path), "PLANTED");
}

// Claimants that start at the same instant: exactly one takes the path,
// every other one is told it is busy, whether the path was free or held a
// dead owner's leftover. A lost race shows only now and then, so the start
// is repeated.
TEST(OwnedFile, OfClaimantsStartingTogetherExactlyOneWins) {
    constexpr int CLAIMANTS = 8;
    constexpr int STARTS = 50;
    for (int run = 0; run < 2 * STARTS && !HasFailure(); ++run) {
        const bool leftover = run % 2 == 1;
        TempDir dir;
        const std::string path = dir.file("part.mp4");
        if (leftover) dir.write("part.mp4", "LEFTOVER");
        int start[2], results[2], release[2];
        ASSERT_EQ(::pipe(start), 0);
        ASSERT_EQ(::pipe(results), 0);
        ASSERT_EQ(::pipe(release), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < CLAIMANTS; ++i) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(start[1]);
                ::close(results[0]);
                ::close(release[1]);
                char go;
                (void)::read(start[0], &go, 1);  // returns when the parent closes it
                auto claimed = OwnedFile::claim(path);
                char outcome = 'E';
                if (std::holds_alternative<OwnedFile>(claimed)) {
                    outcome = 'W';
                } else if (std::get<OwnedFile::ClaimError>(claimed).failure ==
                           OwnedFile::ClaimFailure::Busy) {
                    outcome = 'B';
                }
                (void)::write(results[1], &outcome, 1);
                // A winner holds the path until every claimant has answered.
                (void)::read(release[0], &go, 1);
                _exit(0);
            }
            children.push_back(pid);
        }
        ::close(start[0]);
        ::close(results[1]);
        ::close(release[0]);
        ::close(start[1]);  // all start now
        std::string outcomes;
        char outcome;
        while (::read(results[0], &outcome, 1) == 1) {
            outcomes.push_back(outcome);
            if (outcomes.size() == CLAIMANTS) break;
        }
        ::close(release[1]);
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        ::close(results[0]);
        std::sort(outcomes.begin(), outcomes.end());
        EXPECT_EQ(outcomes, "BBBBBBBW") << (leftover ? "over a leftover" : "on a free path");
    }
}

TEST(OwnedFile, APathThatCannotHoldAFileSaysWhy) {
    TempDir dir;
    dir.write("file", "");
    auto under_file = OwnedFile::claim(dir.file("file/part.mp4"));
    ASSERT_TRUE(std::holds_alternative<OwnedFile::ClaimError>(under_file));
    const auto& error = std::get<OwnedFile::ClaimError>(under_file);
    EXPECT_EQ(error.failure, OwnedFile::ClaimFailure::NotCreated);
    EXPECT_EQ(error.error.message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace teska::platform
