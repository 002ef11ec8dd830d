/*
 * Keeps finished chunk files on disk in a form that another process can verify later. A JSON
 * record holds the plan, the chunk's numbers and a stamp of each media file, and is accepted back
 * only when it is complete. PartsDirectory checks owner and mode once, at opening, and then
 * reaches the files through that descriptor, using the path only to see whether it still names the
 * same directory and to remove it. check_kept_part joins the two: it reads the record, opens the
 * files and compares their stamps. A file changed after its stamp was taken no longer matches, so
 * parts must be finished before they are recorded.
 */
#include "render/farm_parts.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "render/messages.h"

namespace teska::render {

namespace {

// Written into both kinds of record and required to be equal on reading. Raising it makes existing
// records unreadable, and check_kept_part then refuses their chunks as mismatched.
constexpr std::uint64_t RECORD_VERSION = 1;
constexpr long SMALL_FILE_LIMIT = 65536;

// The member names here must stay the same as those read_stamp looks up; a stamp lacking one of
// them is refused whole.
json::Object stamp_object(const FileStamp& stamp) {
    return json::Object{{"device", stamp.device},
                        {"inode", stamp.inode},
                        {"size", stamp.size},
                        {"mtime_s", stamp.mtime_seconds},
                        {"mtime_ns", stamp.mtime_nanoseconds}};
}

// An absent member and one of the wrong type both give none, so the readers need a single test per
// member.
std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    if (value == nullptr || !value->is_unsigned()) return std::nullopt;
    return value->as_unsigned();
}

// The JSON values keep negative and unsigned integers apart, so both are tried. The bound keeps
// the cast from overflowing: 9223372036854775807 is accepted, one more gives none. Negative values
// matter because a file time before 1970 has negative seconds.
std::optional<std::int64_t> signed_member(const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    if (value == nullptr) return std::nullopt;
    if (value->is_negative_integer()) return value->as_negative_integer();
    if (value->is_unsigned() && value->as_unsigned() <= INT64_MAX) {
        return static_cast<std::int64_t>(value->as_unsigned());
    }
    return std::nullopt;
}

std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->as_string();
}

std::optional<FileStamp> read_stamp(const json::Value* value) {
    if (value == nullptr || !value->is_object()) return std::nullopt;
    auto device = unsigned_member(*value, "device");
    auto inode = unsigned_member(*value, "inode");
    auto size = unsigned_member(*value, "size");
    auto seconds = signed_member(*value, "mtime_s");
    auto nanoseconds = signed_member(*value, "mtime_ns");
    if (!device || !inode || !size || !seconds || !nanoseconds) return std::nullopt;
    return FileStamp{*device, *inode, *size, *seconds, *nanoseconds};
}

std::optional<json::Value> read_object(std::string_view text, std::string_view kind) {
    auto parsed = json::parse_document(text);
    auto* value = std::get_if<json::Value>(&parsed);
    if (value == nullptr || !value->is_object()) return std::nullopt;
    // The optional is compared with a plain value, so an absent member is unequal and refused
    // without a test of its own. The kind keeps a "failed" text from being read as a passed
    // record, even under the other file name.
    if (string_member(*value, "kind") != std::string(kind)) return std::nullopt;
    if (unsigned_member(*value, "version") != RECORD_VERSION) return std::nullopt;
    return std::move(*value);
}

}  // namespace

// Asks the descriptor and not a name, so the stamp describes the file that is open even if its
// name has since been given to another.
std::optional<FileStamp> stamp_of(int fd) {
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(status.st_dev),
                     static_cast<std::uint64_t>(status.st_ino),
                     static_cast<std::uint64_t>(status.st_size),
                     static_cast<std::int64_t>(status.st_mtim.tv_sec),
                     static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

// The counterpart of read_record, which needs every member written here; a member added or renamed
// must change in both.
std::string record_text(const PartRecord& record) {
    return json::to_compact_text(json::Object{{"kind", "passed"},
                                              {"version", RECORD_VERSION},
                                              {"plan", record.plan},
                                              {"chunk", record.chunk},
                                              {"chunks", record.chunks},
                                              {"frames", record.frames},
                                              {"video", stamp_object(record.video)},
                                              {"audio", stamp_object(record.audio)}}) +
           "\n";
}

std::optional<PartRecord> read_record(std::string_view text) {
    auto value = read_object(text, "passed");
    if (!value) return std::nullopt;
    auto plan = string_member(*value, "plan");
    auto chunk = unsigned_member(*value, "chunk");
    auto chunks = unsigned_member(*value, "chunks");
    auto frames = unsigned_member(*value, "frames");
    auto video = read_stamp(value->find("video"));
    auto audio = read_stamp(value->find("audio"));
    if (!plan || !chunk || !chunks || !frames || !video || !audio) return std::nullopt;
    return PartRecord{std::move(*plan), *chunk, *chunks, *frames, *video, *audio};
}

std::string failure_text(const FailureRecord& record) {
    return json::to_compact_text(json::Object{{"kind", "failed"},
                                              {"version", RECORD_VERSION},
                                              {"chunk", record.chunk},
                                              {"code", record.code},
                                              {"message", record.message}}) +
           "\n";
}

std::optional<FailureRecord> read_failure(std::string_view text) {
    auto value = read_object(text, "failed");
    if (!value) return std::nullopt;
    auto chunk = unsigned_member(*value, "chunk");
    auto code = string_member(*value, "code");
    auto message = string_member(*value, "message");
    if (!chunk || !code || !message) return std::nullopt;
    return FailureRecord{*chunk, std::move(*code), std::move(*message)};
}

// For chunk 2 this gives chunk2.mp4, chunk2.wav, chunk2.passed, chunk2.failed and the prefix
// chunk2.attempt-. Writers, the join and remove_all must agree on these names to find each other's
// files.
PartNames part_names(std::size_t chunk) {
    std::string stem = "chunk" + std::to_string(chunk);
    return PartNames{stem + ".mp4", stem + ".wav", stem + ".passed", stem + ".failed",
                     stem + ".attempt-"};
}

std::string parts_directory_path(std::string_view output_path, std::string_view render_id) {
    std::string path(output_path);
    path.append(".parts-");
    // An output "out.mp4" with the id "a/b" gives "out.mp4.parts-a_b". A '/' left in place would
    // put the directory one level down, inside another one.
    for (char c : render_id) path.push_back(c == '/' ? '_' : c);
    return path;
}

std::variant<PartsDirectory, Stop> PartsDirectory::open(std::string path, Open how) {
    // The system calls take the path as a C string and would stop at the first zero byte, acting
    // on a shorter path than the one given.
    if (path.find('\0') != std::string::npos) {
        return Stop::failed(CODE_PUBLISH_FAILED, parts_directory_refused_message(path));
    }
    // EEXIST is let through because the tests below judge whatever stands there, just as they
    // judge a directory made here.
    if (how == Open::MakeIfMissing && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return Stop::failed(
            CODE_PUBLISH_FAILED,
            temp_not_created_message(path, platform::OsError::from_errno(errno).message));
    }
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // A missing directory has its own message and code, so that parts not yet made can be told
        // from something at the path that may not be used.
        if (errno == ENOENT) return Stop::failed(CODE_RENDER_FAILED, parts_missing_message(path));
        return Stop::failed(CODE_PUBLISH_FAILED, parts_directory_refused_message(path));
    }
    // The status is read from the open descriptor, so the directory judged is the one used
    // afterwards. Mode 0700 passes, since 0700 & 0077 is 0; mode 0750 leaves 0050 and is refused.
    // Device and inode are kept for still_here.
    struct stat status;
    // Only this user could have made a directory of this user's that no one
    // else may write into; what lies in it is then this user's own.
    if (::fstat(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid() || (status.st_mode & 0077) != 0) {
        return Stop::failed(CODE_PUBLISH_FAILED, parts_directory_refused_message(path));
    }
    return PartsDirectory(std::move(path), std::move(fd), status.st_dev, status.st_ino);
}

// lstat does not follow a link, so a link put at the path does not count even if it leads back to
// this directory.
bool PartsDirectory::still_here() const {
    struct stat now;
    return ::lstat(path_.c_str(), &now) == 0 && S_ISDIR(now.st_mode) && now.st_dev == device_ &&
           now.st_ino == inode_;
}

// The name is looked up from the held descriptor, so renaming or replacing the directory's path
// does not change where it leads. Something other than a regular file is closed again and looks to
// the caller like a missing one.
platform::UniqueFd PartsDirectory::open_file(std::string_view name) const {
    platform::UniqueFd fd(
        ::openat(fd_.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (fd.valid() && (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))) fd.reset();
    return fd;
}

std::optional<std::string> PartsDirectory::read_small_file(std::string_view name) const {
    platform::UniqueFd fd = open_file(name);
    if (!fd.valid()) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        long got = platform::read_retrying(fd.get(), buffer, sizeof buffer);
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        // Tested after each read of at most 4096 bytes, so memory stays bounded even for a huge
        // file. Exactly 65536 bytes are accepted; one more gives none, not a shortened text.
        if (static_cast<long>(text.size()) > SMALL_FILE_LIMIT) return std::nullopt;
    }
}

// A name that is already gone counts as success, so the call can be repeated.
bool PartsDirectory::remove_file(std::string_view name) const {
    return ::unlinkat(fd_.get(), std::string(name).c_str(), 0) == 0 || errno == ENOENT;
}

std::optional<Stop> PartsDirectory::write_file_atomically(std::string_view name,
                                                          std::string_view text) const {
    std::string target(name);
    // remove_all lists this suffix for the record and failure files, so a change here has to be
    // made there too.
    std::string fresh = target + ".new";
    auto failed = [&](int error) {
        return Stop::failed(
            CODE_PUBLISH_FAILED,
            chunk_file_message(file(target), platform::OsError::from_errno(error).message));
    };
    // A leftover of a run that was killed is ours (nobody else can write here).
    if (::unlinkat(fd_.get(), fresh.c_str(), 0) != 0 && errno != ENOENT) return failed(errno);
    // O_EXCL makes the creation fail if the name exists, so the text goes into a file made by this
    // call and not into one that was already there.
    platform::UniqueFd out(::openat(fd_.get(), fresh.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) return failed(errno);
    // The short-circuit fixes the order: write, flush, rename. A failure at one step skips the
    // rest, so the target keeps its former content, and a reader sees the old text or the whole
    // new one. The new directory entry itself is flushed only by sync().
    if (!platform::write_all(out.get(), text.data(), text.size()) || ::fsync(out.get()) != 0 ||
        ::renameat(fd_.get(), fresh.c_str(), fd_.get(), target.c_str()) != 0) {
        // Saved first because the unlinkat below may overwrite errno, and the message must give
        // the original cause.
        int error = errno;
        (void)::unlinkat(fd_.get(), fresh.c_str(), 0);
        return failed(error);
    }
    return std::nullopt;
}

// A rename keeps inode, size and modification time, so a stamp taken before the move still fits
// afterwards. It works only within one file system; across two it fails and returns false.
bool PartsDirectory::move_in(int from_directory, std::string_view name) const {
    std::string n(name);
    return ::renameat(from_directory, n.c_str(), fd_.get(), n.c_str()) == 0;
}

// The result is dropped, so a caller cannot learn from here that the flush failed.
void PartsDirectory::sync() const { (void)::fsync(fd_.get()); }

std::uint64_t PartsDirectory::remove_all(std::uint64_t chunks) const {
    std::uint64_t removed = 0;
    auto drop = [&](const std::string& name) {
        // A name that is not there is simply not counted, so the full list can be tried for each
        // chunk whether it passed, failed or was never made.
        if (::unlinkat(fd_.get(), name.c_str(), 0) == 0) ++removed;
    };
    for (std::uint64_t k = 0; k < chunks; ++k) {
        PartNames names = part_names(k);
        for (const std::string& name : {names.record, names.failure, names.video, names.audio,
                                        names.record + ".new", names.failure + ".new"}) {
            drop(name);
        }
    }
    // rmdir goes by path, unlike the removals above, so the path is first checked to name this
    // same directory. It fails on a directory that still has entries, which is how unnamed files
    // keep it in place.
    if (still_here()) (void)::rmdir(path_.c_str());
    return removed;
}

std::variant<KeptPart, std::string_view> check_kept_part(const PartsDirectory& dir,
                                                         const PartNames& names,
                                                         const PartRecord& expected) {
    auto text = dir.read_small_file(names.record);
    if (!text) return CHUNK_NO_RECORD;
    auto record = read_record(*text);
    // The stamps in expected are left out of the comparison because the caller does not know them;
    // they are checked below against the files.
    if (!record || record->plan != expected.plan || record->chunk != expected.chunk ||
        record->chunks != expected.chunks || record->frames != expected.frames) {
        return CHUNK_RECORD_MISMATCH;
    }
    KeptPart kept{dir.open_file(names.video), dir.open_file(names.audio), *record};
    if (!kept.video.valid() || !kept.audio.valid()) return CHUNK_RECORD_MISMATCH;
    // stamp_of gives none on failure, which is unequal to the recorded stamp and so refuses the
    // part. The descriptors compared here are the ones returned, so the caller goes on with
    // exactly the files that matched.
    if (stamp_of(kept.video.get()) != record->video ||
        stamp_of(kept.audio.get()) != record->audio) {
        return CHUNK_RECORD_MISMATCH;
    }
    return kept;
}

}  // namespace teska::render
