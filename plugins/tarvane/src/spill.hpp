// The decompressed tar stream of a compressed archive kept in an unnamed
// temporary file as a pass from the archive's start reads it, for archives
// that have no restart points (one zstd frame, one xz block, one bzip2
// stream): entries behind the read position are then read from the file
// instead of decompressing the archive from its start again.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tar_codec.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::tarvane {

// What identifies the archive file the kept stream came from.
struct ArchiveId {
    std::uint64_t dev = 0, ino = 0, size = 0, mtime_ns = 0;
    bool operator==(const ArchiveId&) const = default;
    static std::optional<ArchiveId> of_fd(int fd);
    static std::optional<ArchiveId> of_path(const std::string& path);
};

class Spill {
public:
    // An unnamed file in the temporary folder for a stream of `stream_size`
    // bytes; none when the folder is memory-backed, lacks room for twice the
    // stream, or cannot hold unnamed files.
    static std::shared_ptr<Spill> open(std::uint64_t stream_size, ArchiveId archive);
    // The same for a stream whose size is not known yet: it keeps at most
    // `most` bytes, and no more than half the folder's free room.
    static std::shared_ptr<Spill> open_up_to(std::uint64_t most, ArchiveId archive);

    int fd() const { return fd_.get(); }
    // Bytes of the stream kept, from its start.
    std::uint64_t end() const { return end_.load(std::memory_order_acquire); }
    // Whether the kept stream came from the archive at `path` as it is now
    // (an archive replaced on disk is read afresh).
    bool is_of(const std::string& path) const;
    // Whether these bytes of the stream are kept: in the stream's start, or
    // in the data of an entry kept by `keep_entry`.
    bool holds(std::uint64_t offset, std::uint64_t size) const;

    // The data of single entries, kept at their place in the stream by a
    // pass that goes by them (a pass from any restart point): whether a pass
    // over `archive_fd` may keep them (it is the archive indexed, and the
    // keeping has room left).
    bool keeps_entries_of(int archive_fd) const;
    // Writes `n` bytes of an entry's data at stream position `at`; false
    // when they cannot be kept (no room, a full disk).
    bool write_entry_data(std::uint64_t at, const char* data, std::size_t n);
    // The entry's data from `offset`, `size` bytes, is all written: it counts as kept.
    void entry_kept(std::uint64_t offset, std::uint64_t size);

    // The stream reader of a pass from the start over `archive_fd`, writing
    // what it reads into the file while it is the file's only writer and the
    // archive is the one indexed; `inner` unchanged otherwise.
    std::unique_ptr<ByteReader> tee(std::unique_ptr<ByteReader> inner, int archive_fd);

    // Lets later passes keep the stream up to `stream_size` bytes, when the
    // folder has the room `open` asks for the part not kept yet; false when
    // it has not (the limit stays).
    bool extend_to(std::uint64_t stream_size);
    // Ends the keeping: a pass writing now stops, later ones keep nothing.
    void stop() { limit_.store(0, std::memory_order_release); }
    // The next pass to keep the stream gathers small reads into large
    // writes, and what it gathered counts as kept once it ends: for a pass
    // nobody serves entries from while it runs (the index pass).
    void batch_next_pass() { batch_next_.store(true, std::memory_order_release); }

private:
    friend class SpillTee;
    friend class BatchWriter;
    static std::shared_ptr<Spill> make(std::uint64_t limit, ArchiveId archive);
    Spill(base::UniqueFd fd, std::uint64_t limit, ArchiveId archive)
        : fd_(std::move(fd)), limit_(limit), archive_(archive) {}

    base::UniqueFd fd_;
    std::atomic<std::uint64_t> limit_;
    ArchiveId archive_;
    std::atomic<std::uint64_t> end_{0};
    std::atomic<bool> writer_{false};
    std::atomic<bool> batch_next_{false};
    // Kept entries: data start -> data end, and the bytes they take.
    mutable std::mutex entries_mutex_;
    std::map<std::uint64_t, std::uint64_t> entries_;
    std::atomic<std::uint64_t> entry_bytes_{0};
    std::atomic<bool> entries_failed_{false};
};

}  // namespace zorvik::tarvane
