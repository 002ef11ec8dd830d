#include "render/path_conflicts.h"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "render/messages.h"

namespace teska::render {

namespace {

struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FileIdentity&) const = default;
};

enum class Links { Followed, NotFollowed };

// The file a path names, following a link or not.
std::optional<FileIdentity> identity(std::string_view path, Links links) {
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    struct stat status;
    std::string p(path);
    int rc = links == Links::Followed ? ::stat(p.c_str(), &status) : ::lstat(p.c_str(), &status);
    if (rc != 0) return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
}

}  // namespace

// Writing the output or the temporary file must never destroy what the
// render reads, whichever names the host gave them: paths are compared by
// the files they name, both the path itself and, for a link, its target.
std::optional<Stop> paths_in_conflict(const manifest::Manifest& manifest,
                                      std::string_view output_path, std::string_view temp_path) {
    struct Input {
        FileIdentity file;
        std::string what;
    };
    std::vector<Input> inputs;
    for (const manifest::Clip& clip : manifest.clips) {
        if (!clip.source) continue;
        if (auto file = identity(*clip.source, Links::Followed)) {
            inputs.push_back({*file, source_of_clip(clip.clip_id)});
        }
    }
    if (manifest.subtitles) {
        if (auto file = identity(*manifest.subtitles, Links::Followed)) {
            inputs.push_back({*file, std::string(SUBTITLE_FILE)});
        }
    }
    const std::pair<std::string_view, std::string_view> written[] = {{ROLE_OUTPUT, output_path},
                                                                     {ROLE_TEMP, temp_path}};
    for (const auto& [role, path] : written) {
        for (Links links : {Links::NotFollowed, Links::Followed}) {
            auto file = identity(path, links);
            if (!file) continue;
            for (const Input& input : inputs) {
                if (input.file == *file) {
                    return Stop::failed(CODE_PUBLISH_FAILED,
                                        same_file_message(role, path, input.what));
                }
            }
        }
    }
    // A rename onto a device or a FIFO would replace it with a regular file;
    // a directory makes the rename fail, as it always has.
    struct stat status;
    if (output_path.find('\0') == std::string_view::npos &&
        ::lstat(std::string(output_path).c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
        !S_ISLNK(status.st_mode) && !S_ISDIR(status.st_mode)) {
        return Stop::failed(CODE_PUBLISH_FAILED, output_not_a_file_message(output_path));
    }
    return std::nullopt;
}

}  // namespace teska::render
