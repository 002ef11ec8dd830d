// The directory of one attempt's own files in a shared directory: what is
// made, what a rename of its name changes (nothing inside), and what its end
// leaves behind.

#include "platform/private_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>

#include "support/harness.h"

namespace teska::platform {
namespace {

using teska::testing::file_exists;
using teska::testing::list_dir;
using teska::testing::read_file;
using teska::testing::TempDir;

PrivateDirectory make(const std::string& prefix) {
    auto made = PrivateDirectory::create(prefix);
    if (auto* error = std::get_if<OsError>(&made)) {
        ADD_FAILURE() << error->message;
        std::abort();
    }
    return std::move(std::get<PrivateDirectory>(made));
}

TEST(PrivateDirectory, MadeClosedToOthersAndGoneWithEverythingInIt) {
    TempDir shared;
    std::string name;
    {
        PrivateDirectory own = make(shared.file("o.mp4.tmp-r.mp4.private-"));
        name = own.path();
        EXPECT_EQ(name.substr(0, name.size() - 6), shared.file("o.mp4.tmp-r.mp4.private-"));
        struct stat status;
        ASSERT_EQ(lstat(name.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(own.write_file("list.txt", "LIST"), std::nullopt);
        EXPECT_EQ(read_file(name + "/list.txt"), "LIST");
        // Never over an existing name.
        EXPECT_NE(own.write_file("list.txt", "AGAIN"), std::nullopt);
        EXPECT_EQ(read_file(name + "/list.txt"), "LIST");
        // What a tool makes in it goes too.
        shared.write(name.substr(shared.path().size() + 1) + "/part0.wav", "PART");
    }
    EXPECT_FALSE(file_exists(name));
    EXPECT_EQ(list_dir(shared.path()), teska::testing::split_lines(""));
}

TEST(PrivateDirectory, ItsDescriptorHoldsWhenItsNameIsSwapped) {
    TempDir shared;
    PrivateDirectory own = make(shared.file("d-"));
    ASSERT_EQ(own.write_file("part0.mp4", "OURS"), std::nullopt);
    // Someone moves it away and puts a directory of theirs under its name.
    std::string moved = shared.file("moved");
    ASSERT_EQ(rename(own.path().c_str(), moved.c_str()), 0);
    shared.write(own.path().substr(shared.path().size() + 1) + "/part0.mp4", "THEIRS");

    int through = openat(own.fd(), "part0.mp4", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(through, 0);
    char buffer[8] = {};
    EXPECT_EQ(read(through, buffer, sizeof buffer), 4);
    close(through);
    EXPECT_EQ(std::string(buffer), "OURS");
    EXPECT_EQ(read_file("/proc/self/fd/" + std::to_string(own.fd()) + "/part0.mp4"), "OURS");

    // Their directory keeps its file; ours is emptied where it now lies.
    own.remove();
    EXPECT_EQ(read_file(own.path() + "/part0.mp4"), "THEIRS");
    EXPECT_EQ(list_dir(moved), teska::testing::split_lines(""));
}

TEST(PrivateDirectory, AnOpenFileIsLinkedInAndRenamedOutWhateverItsOtherNameNamesNow) {
    TempDir shared;
    std::string temp = shared.write("o.mp4.tmp", "RESULT");
    int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The temporary name is swapped for someone else's file after the check.
    ASSERT_EQ(rename(temp.c_str(), shared.file("away").c_str()), 0);
    shared.write("o.mp4.tmp", "PLANTED");

    PrivateDirectory own = make(shared.file("d-"));
    EXPECT_EQ(own.link_file(fd, "publish.mp4"), std::nullopt);
    EXPECT_EQ(own.rename_out("publish.mp4", shared.file("o.mp4")), std::nullopt);
    close(fd);
    EXPECT_EQ(read_file(shared.file("o.mp4")), "RESULT");
    EXPECT_EQ(read_file(shared.file("o.mp4.tmp")), "PLANTED");
    EXPECT_NE(own.rename_out("publish.mp4", shared.file("o.mp4")), std::nullopt);
}

TEST(PrivateDirectory, APrefixInAMissingDirectoryIsTheSystemsError) {
    TempDir shared;
    auto made = PrivateDirectory::create(shared.file("absent/d-"));
    ASSERT_TRUE(std::holds_alternative<OsError>(made));
    EXPECT_EQ(std::get<OsError>(made).message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace teska::platform
