#include "platform/owned_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace teska::platform {

namespace {

// Each round either takes the path or removes what stood in the way; only a
// path that another process keeps changing needs more than two or three.
constexpr int CLAIM_ROUNDS = 16;

using ClaimResult = std::variant<OwnedFile, OwnedFile::ClaimError>;

OwnedFile::ClaimError claim_error(OwnedFile::ClaimFailure failure, int code = 0) {
    return {failure, code == 0 ? OsError{} : OsError::from_errno(code)};
}

bool names(const std::string& path, dev_t device, ino_t inode) {
    struct stat now;
    return ::lstat(path.c_str(), &now) == 0 && now.st_dev == device && now.st_ino == inode;
}

// Locks without waiting: a holder is a live owner, and waiting for it
// would only delay the same answer.
bool lock_exclusive(int fd, int& error) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        error = errno;
        return false;
    }
    return true;
}

}  // namespace

std::variant<OwnedFile, OwnedFile::ClaimError> OwnedFile::claim(std::string path) {
    if (path.find('\0') != std::string::npos) {
        return ClaimError{ClaimFailure::NotCreated, OsError::refused(OsError::Refusal::NulInPath)};
    }
    for (int round = 0; round < CLAIM_ROUNDS; ++round) {
        struct stat seen;
        if (::lstat(path.c_str(), &seen) != 0) {
            if (errno != ENOENT) return claim_error(ClaimFailure::NotCreated, errno);
            // O_EXCL fails on any name already there, a dangling link
            // included, so the new file is always our own inode.
            UniqueFd fd(
                ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!fd.valid()) {
                if (errno == EEXIST) continue;
                return claim_error(ClaimFailure::NotCreated, errno);
            }
            int error = 0;
            if (!lock_exclusive(fd.get(), error)) {
                // Another claimant opened our new file and locked it first:
                // it has taken the path.
                if (error == EWOULDBLOCK) return claim_error(ClaimFailure::Busy);
                return claim_error(ClaimFailure::NotCreated, error);
            }
            struct stat own;
            if (::fstat(fd.get(), &own) != 0) return claim_error(ClaimFailure::NotCreated, errno);
            // Lock, then verify: a claimant that locked it first may have
            // removed it before we locked it.
            if (!names(path, own.st_dev, own.st_ino)) continue;
            return OwnedFile(std::move(path), std::move(fd), own.st_dev, own.st_ino);
        }
        // Held through the unlink below: the lock on a leftover is what
        // keeps two claimants from both removing it, the second one taking
        // the first one's new file for it.
        UniqueFd leftover;
        if (S_ISREG(seen.st_mode)) {
            // Perhaps a live owner's file: its lock decides. Opened only to
            // ask; a leftover is never written, it is replaced, so an
            // encoder of a killed owner that still writes into it cannot
            // mix its bytes into ours.
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!fd.valid()) {
                if (errno == ENOENT || errno == ELOOP) continue;
                return claim_error(ClaimFailure::NotRemovable, errno);
            }
            int error = 0;
            if (!lock_exclusive(fd.get(), error)) {
                if (error == EWOULDBLOCK) return claim_error(ClaimFailure::Busy);
                return claim_error(ClaimFailure::NotRemovable, error);
            }
            struct stat locked;
            if (::fstat(fd.get(), &locked) != 0 || !names(path, locked.st_dev, locked.st_ino)) {
                continue;
            }
            leftover = std::move(fd);
        }
        // A leftover nobody holds, or anything that is not a regular file:
        // unlink removes the name itself and never follows it.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return claim_error(ClaimFailure::NotRemovable, errno);
        }
    }
    return claim_error(ClaimFailure::Unsettled);
}

OwnedFile::OwnedFile(OwnedFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      device_(other.device_),
      inode_(other.inode_),
      state_(std::exchange(other.state_, State::Gone)) {}

OwnedFile::~OwnedFile() { remove(); }

bool OwnedFile::still_owned() const {
    struct stat now;
    return state_ != State::Gone && ::lstat(path_.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
           now.st_dev == device_ && now.st_ino == inode_ && now.st_nlink == 1;
}

std::optional<OsError> OwnedFile::sync() const {
    if (::fsync(fd_.get()) != 0) return OsError::from_errno(errno);
    return std::nullopt;
}

std::optional<OsError> OwnedFile::rename_to(std::string_view target) {
    if (target.find('\0') != std::string_view::npos)
        return OsError::refused(OsError::Refusal::NulInPath);
    if (::rename(path_.c_str(), std::string(target).c_str()) != 0) {
        return OsError::from_errno(errno);
    }
    state_ = State::Gone;
    return std::nullopt;
}

void OwnedFile::remove() {
    if (state_ != State::Owned) return;
    state_ = State::Gone;
    if (names(path_, device_, inode_)) (void)::unlink(path_.c_str());
}

}  // namespace teska::platform
