#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/fd.h"
#include "platform/os_error.h"

namespace teska::platform {

// A file at a fixed path that this process alone owns, for files that other
// programs write by name (an encoder's output) in directories that others
// share. The file is created here, never through a link, and holds an
// exclusive advisory lock (flock) as long as its owner lives, so a second
// process claiming the same path learns that the first is still alive
// instead of writing into its file. Unless kept or renamed away, the file is
// removed when its owner ends.
class OwnedFile {
  public:
    enum class ClaimFailure {
        Busy,          // a live process holds the file at the path
        NotRemovable,  // something that is not a file of ours is there and cannot be removed
        NotCreated,    // the file cannot be created (no directory, no permission, ...)
        Unsettled,     // the path kept changing under every attempt to take it
    };
    struct ClaimError {
        ClaimFailure failure;
        OsError error;  // code 0 for Busy and Unsettled
    };

    // Takes the path. What is there already: a file locked by a live owner is
    // left alone (Busy); a regular file nobody holds (a dead owner's
    // leftover) is removed, and so is anything else (a symbolic or hard link,
    // a FIFO, a device, a socket), by its name and without being opened or
    // followed. Then a new file is created exclusively and locked, and the
    // path is checked to still name it, so that two processes claiming at the
    // same instant cannot both win.
    static std::variant<OwnedFile, ClaimError> claim(std::string path);

    OwnedFile(OwnedFile&& other) noexcept;
    OwnedFile& operator=(OwnedFile&&) = delete;
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;
    ~OwnedFile();

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // The path still names this file, as a regular file with no other name,
    // so that renaming the path moves exactly the file this process owns.
    bool still_owned() const;

    // Flushes the file's data to stable storage.
    std::optional<OsError> sync() const;

    // Renames the file (within its directory); afterwards the path is no
    // longer this owner's concern.
    std::optional<OsError> rename_to(std::string_view target);

    // The file stays at its path when the owner ends.
    void keep() { state_ = State::Kept; }

    // Removes the file now if the path still names it; a path that names
    // something else by now is left alone. Failures are ignored.
    void remove();

  private:
    enum class State { Owned, Kept, Gone };

    OwnedFile(std::string path, UniqueFd fd, dev_t device, ino_t inode)
        : path_(std::move(path)), fd_(std::move(fd)), device_(device), inode_(inode) {}

    std::string path_;
    UniqueFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    State state_ = State::Owned;
};

}  // namespace teska::platform
