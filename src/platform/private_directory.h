#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/fd.h"
#include "platform/os_error.h"

namespace teska::platform {

// A directory that only this process's user can enter, made new for one
// render attempt in a directory that others may share, for the files that
// tools write and read by name. Inside it nobody else can make, swap or
// remove a name; its own name in the shared directory can still be changed by
// anyone who may write there, so the directory is reached only through the
// descriptor held here (handed to a tool as handed_descriptor_path(slot),
// its files as that path + "/" + name). Everything in it is removed, and the
// directory itself, when the owner ends.
class PrivateDirectory {
  public:
    // Makes "{prefix}XXXXXX" (mode 0700; the X's a fresh random name) and
    // checks that the descriptor opened on it is an empty directory of this
    // user with that mode, so that nothing swapped in between is taken.
    static std::variant<PrivateDirectory, OsError> create(std::string_view prefix);

    PrivateDirectory(PrivateDirectory&& other) noexcept;
    PrivateDirectory& operator=(PrivateDirectory&&) = delete;
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    ~PrivateDirectory();

    // The name it was made under, for messages and for what a host sees.
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // Creates the file `name` in it (never through a link, never an existing
    // one) with `content`.
    std::optional<OsError> write_file(std::string_view name, std::string_view content) const;

    // Gives the open file `file` the name `name` in here as well, whatever
    // names it has elsewhere.
    std::optional<OsError> link_file(int file, std::string_view name) const;

    // Renames `name` from in here to `target` (a path of the worker's),
    // replacing what is there: the file moved is the one in here, whatever
    // anyone did to other names.
    std::optional<OsError> rename_out(std::string_view name, std::string_view target) const;

    // Removes every name in it. Failures are ignored.
    void clear() const;

    // Clears it, then removes the directory itself if its name still names
    // it (one that was moved away is left empty). Failures are ignored.
    void remove();

  private:
    PrivateDirectory(std::string path, UniqueFd fd, dev_t device, ino_t inode)
        : path_(std::move(path)), fd_(std::move(fd)), device_(device), inode_(inode) {}

    std::string path_;
    UniqueFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace teska::platform
