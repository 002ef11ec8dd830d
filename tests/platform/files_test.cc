/*
 * Exercises the path and directory helpers: splitting off a parent, creating directories with
 * their ancestors, syncing a directory and testing for existence. Apart from the parent table,
 * which compares strings only, the tests work on real files in temporary directories and compare
 * the exact system error text. The empty path gets its own checks because its meaning differs by
 * call: creating or syncing it succeeds, yet it does not exist. Paths with an embedded NUL must be
 * refused before they can name a different file.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "render/messages.h"
#include "support/harness.h"

namespace teska::platform {
namespace {

using teska::testing::TempDir;

bool is_directory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Turns success into a visible text, so one string comparison covers both outcomes and a failed
// check prints the actual error.
std::string error_text(const std::optional<OsError>& error) {
    return error ? error->message : "(no error)";
}

TEST(ParentDirectory, Table) {
    struct Case {
        std::string path;
        std::string parent;
    };
    // Trailing slashes are dropped before the last part is removed, so "d/e//" gives "d" and "d/"
    // gives "" just like a bare name. Repeated slashes count as one separator, the root is its own
    // parent, and "." and ".." are kept as ordinary text.
    const std::vector<Case> cases = {
        {"a.mp4", ""},        {"", ""},
        {"/x/y.mp4", "/x"},   {"/y.mp4", "/"},
        {"a/b/c.mp4", "a/b"}, {"d/e/", "d"},
        {"d/e//", "d"},       {"d/", ""},
        {"a//b", "a"},        {"//x", "/"},
        {"/", "/"},           {"./a", "."},
        {"../x/y", "../x"},   {"out dir/中文.mp4", "out dir"},
    };
    for (const Case& c : cases) EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
}

TEST(CreateDirectories, CreatesMissingAncestors) {
    TempDir dir;
    // None of "a", "a/b" and "a/b/c" exists yet, so one call has to make all three levels.
    const std::string deep = dir.file("a/b/c");
    EXPECT_EQ(error_text(create_directories(deep)), "(no error)");
    EXPECT_TRUE(is_directory(dir.file("a/b")));
    EXPECT_TRUE(is_directory(deep));
    // Existing directories, a trailing slash, ".." and the empty path are fine.
    EXPECT_EQ(error_text(create_directories(deep)), "(no error)");
    EXPECT_EQ(error_text(create_directories(dir.file("x/y/"))), "(no error)");
    EXPECT_TRUE(is_directory(dir.file("x/y")));
    // Neither "p" nor "p/q" exists beforehand, so "p/q" has to be made for the ".." after it to
    // lead back to "p".
    EXPECT_EQ(error_text(create_directories(dir.file("p/q/../r"))), "(no error)");
    EXPECT_TRUE(is_directory(dir.file("p/r")));
    // An empty path is what parent_directory returns for a bare file name, so the parent of such a
    // name can be passed here directly.
    EXPECT_EQ(error_text(create_directories("")), "(no error)");
}

TEST(CreateDirectories, ReportsTheSystemError) {
    TempDir dir;
    const std::string file = dir.write("file", "x");
    EXPECT_EQ(error_text(create_directories(file)), "File exists (os error 17)");
    // The failure lies in the middle of the path here: "file" exists but cannot hold "below",
    // which gives a different error from naming the file itself.
    EXPECT_EQ(error_text(create_directories(file + "/below/deeper")),
              "Not a directory (os error 20)");
}

// Each row runs in a fresh directory holding a file "file", a directory
// "dir", a link "to-dir" to it, a link "to-file" to the file and a link
// "dangling" to nothing.
TEST(CreateDirectories, WhatIsMadeAndWhatIsRefused) {
    struct Case {
        std::string path;  // inside the fresh directory
        std::string error;
        std::vector<std::string> directories;  // that exist afterwards
    };
    // The error depends on where the obstacle stands. A regular file as the last part gives error
    // 17, and one further up gives error 20. A dangling link gives 17 in both places, since its
    // name is taken although nothing is behind it.
    const std::vector<Case> cases = {
        {"a", "(no error)", {"a"}},
        {"a/b/c", "(no error)", {"a", "a/b", "a/b/c"}},
        {"a/b/", "(no error)", {"a/b"}},
        {"a//b///", "(no error)", {"a/b"}},
        {"a/./b", "(no error)", {"a/b"}},
        {"a/b/../c", "(no error)", {"a/b", "a/c"}},
        {"dir", "(no error)", {"dir"}},
        {".", "(no error)", {"."}},
        {"to-dir/a/b", "(no error)", {"dir/a/b"}},
        {"to-dir", "(no error)", {"dir"}},
        {"file", "File exists (os error 17)", {}},
        {"to-file", "File exists (os error 17)", {}},
        {"dangling", "File exists (os error 17)", {}},
        {"file/a", "Not a directory (os error 20)", {}},
        {"file/a/b", "Not a directory (os error 20)", {}},
        {"to-file/a", "Not a directory (os error 20)", {}},
        {"dangling/a", "File exists (os error 17)", {}},
    };
    // A new directory for each row keeps what one path created, such as "a", from satisfying the
    // next row's checks.
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("file", "x");
        ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("dir", dir.file("to-dir").c_str()), 0);
        ASSERT_EQ(::symlink("file", dir.file("to-file").c_str()), 0);
        ASSERT_EQ(::symlink("missing", dir.file("dangling").c_str()), 0);

        const std::optional<OsError> error = create_directories(dir.file(c.path));
        EXPECT_EQ(error ? error->message : "(no error)", c.error) << c.path;
        for (const std::string& made : c.directories) {
            EXPECT_TRUE(is_directory(dir.file(made))) << c.path << ": " << made;
        }
        // Guards against creating the target of the dangling link, which would leave a directory
        // at a place the caller never named.
        EXPECT_FALSE(::access(dir.file("missing").c_str(), F_OK) == 0) << c.path;
    }
}

// Root may write anywhere, so only another user sees the refusal.
TEST(CreateDirectories, AnUnwritableParentIsReported) {
    if (::geteuid() == 0) GTEST_SKIP() << "root is never refused a directory";
    TempDir dir;
    // The umask can only remove permission bits, so the directory has no write permission whatever
    // the umask is.
    ASSERT_EQ(::mkdir(dir.file("locked").c_str(), 0555), 0);
    const std::optional<OsError> error = create_directories(dir.file("locked/a/b"));
    EXPECT_EQ(error ? error->message : "(no error)", "Permission denied (os error 13)");
    EXPECT_FALSE(is_directory(dir.file("locked/a")));
}

TEST(FileOperations, FsyncDirectoryReportsTheSystemError) {
    TempDir dir;
    const std::string file = dir.write("out.mp4", "content");
    EXPECT_EQ(error_text(fsync_directory(dir.path())), "(no error)");
    // A regular file could be opened and synced as well, so this shows that the call insists on a
    // directory.
    EXPECT_EQ(error_text(fsync_directory(file)), "Not a directory (os error 20)");
    EXPECT_EQ(error_text(fsync_directory(dir.file("gone"))),
              "No such file or directory (os error 2)");
    EXPECT_EQ(error_text(fsync_directory("")), "(no error)");  // the working directory
}

TEST(FileOperations, PathExistsFollowsSymbolicLinks) {
    TempDir dir;
    const std::string target = dir.write("target", "x");
    ASSERT_EQ(::symlink(target.c_str(), dir.file("good-link").c_str()), 0);
    // The link itself exists, but the answer is about its target, so a dangling link counts as
    // absent.
    ASSERT_EQ(::symlink(dir.file("missing").c_str(), dir.file("dangling-link").c_str()), 0);
    EXPECT_TRUE(path_exists(dir.file("good-link")));
    EXPECT_FALSE(path_exists(dir.file("dangling-link")));
    EXPECT_TRUE(path_exists(dir.path()));
    EXPECT_FALSE(path_exists(""));
}

TEST(FileOperations, PathWithNulIsRefused) {
    TempDir dir;
    // The file must really exist: if the path were shortened to it, the existence check below
    // would wrongly give true.
    const std::string real = dir.write("real", "x");
    // Cut at the NUL, each of these would reach the existing file.
    const std::string with_nul = real + std::string("\0suffix", 7);
    EXPECT_FALSE(path_exists(with_nul));
    // For syncing, the NUL follows the path of an existing directory, so a shortened path would
    // succeed instead of failing. The explicit length 1 is needed because a string built from the
    // bare literal would be empty.
    const std::vector<std::pair<std::string, std::function<std::optional<OsError>()>>> calls = {
        {"create_directories", [&] { return create_directories(with_nul); }},
        {"fsync_directory", [&] { return fsync_directory(dir.path() + std::string("\0", 1)); }},
    };
    for (const auto& [name, call] : calls) {
        const std::optional<OsError> error = call();
        ASSERT_TRUE(error.has_value()) << name;
        // The refusal comes from the check on the path and not from a system call, so there is no
        // error number; the refusal field carries the reason and the message is chosen from it.
        EXPECT_EQ(error->code, 0) << name;
        EXPECT_EQ(error->refusal, OsError::Refusal::NulInPath) << name;
        EXPECT_EQ(render::os_error_message(*error), "路径含有 NUL 字符") << name;
    }
    // The same path without the suffix is found, so the earlier false was due to the NUL alone.
    EXPECT_TRUE(path_exists(real));
}

}  // namespace
}  // namespace teska::platform
