/*
 * Checks create_directories against a real file system: which directories exist afterwards and
 * which system error comes back. A table covers plain, nested and oddly written paths as well as
 * paths that run into files and symbolic links, and a separate test covers a parent without write
 * permission. Errors are compared by their full message, with "(no error)" standing for an empty
 * result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "support/harness.h"

namespace teska::platform {
namespace {

using teska::testing::TempDir;

// Because stat follows symbolic links, a link to a directory counts as one, while a missing path
// or a dangling link gives false.
bool is_directory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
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
    // In "a/b/../c" the step through ".." needs a real "a/b", so both "a/b" and "a/c" are
    // expected. An existing directory is a success even through a link, but a file or dangling
    // link as the last part is "File exists".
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
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("file", "x");
        ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("dir", dir.file("to-dir").c_str()), 0);
        ASSERT_EQ(::symlink("file", dir.file("to-file").c_str()), 0);
        // The relative target resolves beside the link itself, so following it would create
        // "missing" in the fresh directory, which the last check of each row rules out.
        ASSERT_EQ(::symlink("missing", dir.file("dangling").c_str()), 0);

        const std::optional<OsError> error = create_directories(dir.file(c.path));
        EXPECT_EQ(error ? error->message : "(no error)", c.error) << c.path;
        for (const std::string& made : c.directories) {
            EXPECT_TRUE(is_directory(dir.file(made))) << c.path << ": " << made;
        }
        EXPECT_FALSE(::access(dir.file("missing").c_str(), F_OK) == 0) << c.path;
    }
}

// Root may write anywhere, so only another user sees the refusal.
TEST(CreateDirectories, AnUnwritableParentIsReported) {
    if (::geteuid() == 0) GTEST_SKIP() << "root is never refused a directory";
    TempDir dir;
    // Mode 0555 allows listing and entering but not adding entries, so the first missing level,
    // "a", is already refused.
    ASSERT_EQ(::mkdir(dir.file("locked").c_str(), 0555), 0);
    const std::optional<OsError> error = create_directories(dir.file("locked/a/b"));
    EXPECT_EQ(error ? error->message : "(no error)", "Permission denied (os error 13)");
    EXPECT_FALSE(is_directory(dir.file("locked/a")));
}

}  // namespace
}  // namespace teska::platform
