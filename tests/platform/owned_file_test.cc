// The owner of a file that other programs write by name: who may take the
// path, and what its end leaves behind.

#include "platform/owned_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
