#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/fd.h"

namespace teska::platform {

namespace {

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::optional<OsError> error_from_errno() { return OsError::from_errno(errno); }

bool is_directory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<OsError> fsync_opened(const std::string& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd.valid()) return error_from_errno();
    if (::fsync(fd.get()) != 0) return error_from_errno();
    return std::nullopt;
}

}  // namespace

bool path_exists(std::string_view path) {
    if (has_nul(path)) return false;
    struct stat status;
    return ::stat(std::string(path).c_str(), &status) == 0;
}

std::string parent_directory(std::string_view path) {
    // Trailing slashes do not make an empty last component: "d/e/" names
    // "e" inside "d", as for dirname.
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const std::size_t slash = path.substr(0, end).rfind('/');
    if (slash == std::string_view::npos) return "";
    std::size_t parent_end = slash;
    while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
    if (parent_end == 0) return "/";
    return std::string(path.substr(0, parent_end));
}

std::optional<OsError> create_directories(std::string_view path) {
    if (has_nul(path)) return OsError::refused(OsError::Refusal::NulInPath);
    if (path.empty()) return std::nullopt;
    const std::string text(path);
    std::error_code error;
    std::filesystem::create_directories(text, error);
    if (!error) return std::nullopt;
    // The library calls a file where a directory should be "not a directory"
    // even when it is the path itself; mkdir says it exists, and so do we.
    if (error == std::errc::not_a_directory && path_exists(text) && !is_directory(text)) {
        return OsError::from_errno(EEXIST);
    }
    return OsError::from_errno(error.value());
}

std::optional<OsError> fsync_directory(std::string_view path) {
    if (has_nul(path)) return OsError::refused(OsError::Refusal::NulInPath);
    return fsync_opened(path.empty() ? std::string(".") : std::string(path),
                        O_RDONLY | O_DIRECTORY);
}

}  // namespace teska::platform
