#include "render/part_files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/files.h"

namespace teska::render {

std::optional<platform::OsError> PartFiles::create(const std::string& path,
                                                   std::string_view content) {
    if (path.find('\0') != std::string::npos) {
        return platform::OsError::without_code("路径含有 NUL 字符");
    }
    // A leftover of a dead attempt, or a link planted at the name: gone
    // first (unlink never follows a link), then made exclusively.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return platform::OsError::from_errno(errno);
    }
    platform::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return platform::OsError::from_errno(errno);
    paths_.push_back(path);
    if (!platform::write_all(fd.get(), content.data(), content.size())) {
        return platform::OsError::from_errno(errno);
    }
    return std::nullopt;
}

void PartFiles::remove_all() {
    for (const std::string& path : paths_) (void)platform::remove_file(path);
    paths_.clear();
}

}  // namespace teska::render
