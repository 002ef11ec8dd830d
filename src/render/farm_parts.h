#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/fd.h"
#include "render/stop.h"

namespace teska::render {

// The parts of a render whose chunks run as separate processes (farm tasks):
// a directory beside the output that the worker makes for itself, the
// checked parts of each chunk in it, and beside each pair of parts the record
// of its check. A part is trusted only through its record, and a record only
// in a directory that this user made private.

// The file a descriptor names, as its record keeps it: a part whose
// identity differs from the record's is not the one that passed its check.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
std::optional<FileStamp> stamp_of(int fd);

// What a chunk task writes once its chunk passed its frame check.
struct PartRecord {
    std::string plan;  // what the chunk was made from (chunk_fingerprint)
    std::uint64_t chunk = 0;
    std::uint64_t chunks = 0;
    std::uint64_t frames = 0;  // counted in the part, equal to the chunk's
    FileStamp video;
    FileStamp audio;
    friend bool operator==(const PartRecord&, const PartRecord&) = default;
};
std::string record_text(const PartRecord& record);
// None for any text that record_text did not write.
std::optional<PartRecord> read_record(std::string_view text);

// What a chunk task writes when its chunk failed (not when it was stopped):
// the join names the chunk with this reason.
struct FailureRecord {
    std::uint64_t chunk = 0;
    std::string code;
    std::string message;
};
std::string failure_text(const FailureRecord& record);
std::optional<FailureRecord> read_failure(std::string_view text);

// The names inside the directory.
struct PartNames {
    std::string video;    // chunk<K>.mp4
    std::string audio;    // chunk<K>.wav
    std::string record;   // chunk<K>.passed
    std::string failure;  // chunk<K>.failed
    // The prefix of the private directory where an attempt of the chunk
    // makes its files until they passed their check.
    std::string attempt_prefix;
};
PartNames part_names(std::size_t chunk);

// "{output}.parts-{render_id}", a '/' in the id written as '_' as the
// temporary file's name does.
std::string parts_directory_path(std::string_view output_path, std::string_view render_id);

class PartsDirectory {
  public:
    enum class Open { MakeIfMissing, MustExist };
    // The directory at `path`: made with mode 0700 when missing and asked
    // to, else taken only if it is a directory (not a link) of this user
    // that nobody else may enter.
    static std::variant<PartsDirectory, Stop> open(std::string path, Open how);

    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
    int fd() const { return fd_.get(); }

    // The path still names this directory.
    bool still_here() const;

    // A regular file in the directory, opened for reading without
    // following a link; an invalid descriptor when there is none.
    platform::UniqueFd open_file(std::string_view name) const;
    // Its whole text (at most 64 KiB); none when missing or unreadable.
    std::optional<std::string> read_small_file(std::string_view name) const;
    // Removes a name if it is there; false with errno on another failure.
    bool remove_file(std::string_view name) const;
    // Writes `text` as the file `name`, whole or not at all: into a new
    // file first, flushed, then renamed over the name.
    std::optional<Stop> write_file_atomically(std::string_view name, std::string_view text) const;
    // Moves `name` from the directory open as `from_directory` to the same
    // name in here, replacing what is there; false with errno on a failure.
    bool move_in(int from_directory, std::string_view name) const;
    // Flushes the directory's entries.
    void sync() const;

    // Every file the worker names in it, then the directory itself. Files it
    // does not name stay (an attempt's private directory, which its owner
    // removes), and so does the directory then. Returns how many files went.
    std::uint64_t remove_all(std::uint64_t chunks) const;

  private:
    PartsDirectory(std::string path, platform::UniqueFd fd, dev_t device, ino_t inode)
        : path_(std::move(path)), fd_(std::move(fd)), device_(device), inode_(inode) {}

    std::string path_;
    platform::UniqueFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// A chunk's parts as its record vouches for them, held open.
struct KeptPart {
    platform::UniqueFd video;
    platform::UniqueFd audio;
    PartRecord record;
};
// The chunk's kept parts if its record is the one `expected` describes (the
// same plan, chunk, chunk count and frames) and both files in the directory
// are still the ones it names; otherwise why not (CHUNK_NO_RECORD or
// CHUNK_RECORD_MISMATCH).
std::variant<KeptPart, std::string_view> check_kept_part(const PartsDirectory& dir,
                                                         const PartNames& names,
                                                         const PartRecord& expected);

}  // namespace teska::render
