/*
 * Claims files for a chunked render and turns a failure into a Stop for the host. create claims a
 * path, stores the file in files_ and then writes the content, while claim_refused words a failed
 * claim. An empty result from create means success.
 */
#include "render/part_files.h"

#include <errno.h>

#include <variant>

#include "platform/fd.h"
#include "render/messages.h"

namespace teska::render {

Stop claim_refused(const platform::OwnedFile::ClaimError& claim, std::string_view path) {
    using Failure = platform::OwnedFile::ClaimFailure;
    switch (claim.failure) {
        // Only Busy gets the in-progress code; the other causes are reported as publish failures.
        case Failure::Busy:
            return Stop::failed(CODE_RENDER_IN_PROGRESS, temp_busy_message(path));
        case Failure::NotRemovable:
            return Stop::failed(CODE_PUBLISH_FAILED,
                                temp_not_removable_message(path, claim.error.message));
        case Failure::NotCreated:
            return Stop::failed(CODE_PUBLISH_FAILED,
                                temp_not_created_message(path, claim.error.message));
        case Failure::Unsettled:
            break;
    }
    return Stop::failed(CODE_PUBLISH_FAILED, temp_unsettled_message(path));
}

std::optional<Stop> PartFiles::create(const std::string& path, std::string_view content) {
    auto claimed = platform::OwnedFile::claim(path);
    if (auto* refused = std::get_if<platform::OwnedFile::ClaimError>(&claimed)) {
        return claim_refused(*refused, path);
    }
    // Stored before the write, so that a file whose write fails is still owned here and goes with
    // the others.
    files_.push_back(std::move(std::get<platform::OwnedFile>(claimed)));
    if (!platform::write_all(files_.back().fd(), content.data(), content.size())) {
        return Stop::failed(
            CODE_PUBLISH_FAILED,
            temp_not_created_message(path, platform::OsError::from_errno(errno).message));
    }
    return std::nullopt;
}

}  // namespace teska::render
