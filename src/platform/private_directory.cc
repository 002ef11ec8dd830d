#include "platform/private_directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace teska::platform {

namespace {

constexpr std::string_view RANDOM_PART = "XXXXXX";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The names in the directory behind `fd`, read through a copy of it so that
// `fd` keeps its own position.
std::vector<std::string> names_in(int fd) {
    std::vector<std::string> names;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        ::close(copy);
        return names;
    }
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

}  // namespace

std::variant<PrivateDirectory, OsError> PrivateDirectory::create(std::string_view prefix) {
    if (has_nul(prefix)) return OsError::refused(OsError::Refusal::NulInPath);
    std::string path = std::string(prefix) + std::string(RANDOM_PART);
    // mkdtemp makes the directory with mode 0700 and fails rather than take
    // a name that exists.
    if (::mkdtemp(path.data()) == nullptr) return OsError::from_errno(errno);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return OsError::from_errno(errno);
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) return OsError::from_errno(errno);
    // Between mkdtemp and open the name may have been given to another
    // directory; only an empty one of ours, closed to others, is ours (a
    // set-group-ID bit taken over from the parent opens it to nobody).
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 0777) != 0700 || !names_in(fd.get()).empty()) {
        return OsError::refused(OsError::Refusal::DirectoryNotPrivate);
    }
    return PrivateDirectory(std::move(path), std::move(fd), status.st_dev, status.st_ino);
}

PrivateDirectory::PrivateDirectory(PrivateDirectory&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      device_(other.device_),
      inode_(other.inode_) {}

PrivateDirectory::~PrivateDirectory() { remove(); }

std::optional<OsError> PrivateDirectory::write_file(std::string_view name,
                                                    std::string_view content) const {
    if (has_nul(name)) return OsError::refused(OsError::Refusal::NulInPath);
    UniqueFd file(::openat(fd_.get(), std::string(name).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid() || !write_all(file.get(), content.data(), content.size())) {
        return OsError::from_errno(errno);
    }
    return std::nullopt;
}

std::optional<OsError> PrivateDirectory::link_file(int file, std::string_view name) const {
    if (has_nul(name)) return OsError::refused(OsError::Refusal::NulInPath);
    // The /proc link names the open file itself; following it links that
    // file, not whatever a name elsewhere leads to now.
    std::string self = "/proc/self/fd/" + std::to_string(file);
    if (::linkat(AT_FDCWD, self.c_str(), fd_.get(), std::string(name).c_str(), AT_SYMLINK_FOLLOW) !=
        0) {
        return OsError::from_errno(errno);
    }
    return std::nullopt;
}

std::optional<OsError> PrivateDirectory::rename_out(std::string_view name,
                                                    std::string_view target) const {
    if (has_nul(name) || has_nul(target)) return OsError::refused(OsError::Refusal::NulInPath);
    if (::renameat(fd_.get(), std::string(name).c_str(), AT_FDCWD, std::string(target).c_str()) !=
        0) {
        return OsError::from_errno(errno);
    }
    return std::nullopt;
}

void PrivateDirectory::clear() const {
    if (!fd_.valid()) return;
    // Only this user's tools can have made anything in here, and they make
    // files only.
    for (const std::string& name : names_in(fd_.get())) {
        (void)::unlinkat(fd_.get(), name.c_str(), 0);
    }
}

void PrivateDirectory::remove() {
    if (!fd_.valid()) return;
    clear();
    struct stat now;
    if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) {
        (void)::rmdir(path_.c_str());
    }
    fd_.reset();
}

}  // namespace teska::platform
