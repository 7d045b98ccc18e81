#include "spill.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zorvik::tarvane {

namespace {

constexpr std::uint64_t kMaxSpill = 32ull << 30;

std::string temp_folder() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// What a kept stream may take of the file system: half its free room, at
// most kMaxSpill; none when it is memory-backed.
std::optional<std::uint64_t> spill_room(const struct statfs& fs) {
    if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) return std::nullopt;  // it would be memory
    std::uint64_t room = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
    return std::min(room / 2, kMaxSpill);
}

}  // namespace

// Bytes a batched pass gathers before a write: the index pass reads headers
// 512 bytes at a time.
constexpr std::size_t kWriteBatch = 1uz << 20;

class SpillTee final : public ByteReader {
public:
    SpillTee(std::unique_ptr<ByteReader> inner, Spill& spill)
        : inner_(std::move(inner)),
          spill_(spill),
          have_(spill.end()),
          batch_(spill.batch_next_.exchange(false, std::memory_order_acq_rel) ? kWriteBatch : 0) {}
    ~SpillTee() override {
        flush();
        spill_.writer_.store(false, std::memory_order_release);
    }

    CodecResult<std::size_t> read(char* buf, std::size_t n) override {
        auto got = inner_->read(buf, n);
        if (got && *got > 0) keep(buf, *got);
        return got;
    }
    CodecResult<std::uint64_t> skip(std::uint64_t n) override {
        if (stopped_) return inner_->skip(n);
        // Skipped bytes are kept too: they are what later reads ask for.
        scratch_.resize(256uz * 1024);
        std::uint64_t done = 0;
        while (done < n) {
            auto got = read(scratch_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n - done, scratch_.size())));
            if (!got) return std::unexpected(got.error());
            if (*got == 0) break;
            done += *got;
            if (stopped_) {
                auto rest = inner_->skip(n - done);
                if (!rest) return std::unexpected(rest.error());
                return done + *rest;
            }
        }
        return done;
    }

private:
    void keep(const char* buf, std::size_t n) {
        if (stopped_) return;
        if (pos_ + n > spill_.limit_.load(std::memory_order_acquire)) {
            flush();
            stopped_ = true;
            return;
        }
        // An earlier pass may have kept the start already (the file changes
        // only through this tee while it lives).
        if (pos_ + n <= have_) {
            pos_ += n;
            return;
        }
        std::size_t off = pos_ < have_ ? static_cast<std::size_t>(have_ - pos_) : 0;
        pending_.insert(pending_.end(), buf + off, buf + n);
        pos_ += n;
        if (pending_.size() >= batch_) flush();
    }

    // Writes what was gathered; the kept stream's end moves past it.
    void flush() {
        if (pending_.empty() || stopped_) return;
        std::uint64_t at = pos_ - pending_.size();
        std::size_t off = 0;
        while (off < pending_.size()) {
            ssize_t put =
                ::pwrite(spill_.fd(), pending_.data() + off, pending_.size() - off, static_cast<off_t>(at + off));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                stopped_ = true;  // a full disk ends the keeping, not the pass
                pending_.clear();
                return;
            }
            off += static_cast<std::size_t>(put);
        }
        pending_.clear();
        spill_.end_.store(pos_, std::memory_order_release);
    }

    std::unique_ptr<ByteReader> inner_;
    Spill& spill_;
    std::uint64_t have_;
    std::size_t batch_;      // bytes gathered before a write (0: every read is written)
    std::uint64_t pos_ = 0;  // stream bytes passed through, the pending ones included
    bool stopped_ = false;
    std::vector<char> pending_;
    std::vector<char> scratch_;
};

namespace {
ArchiveId id_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
}
}  // namespace

std::optional<ArchiveId> ArchiveId::of_fd(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return id_of(st);
}

std::optional<ArchiveId> ArchiveId::of_path(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return id_of(st);
}

bool Spill::covers(const std::string& path, std::uint64_t offset, std::uint64_t size) const {
    if (offset + size > end()) return false;
    return ArchiveId::of_path(path) == archive_;
}

namespace {
std::optional<std::uint64_t> temp_room() {
    struct statfs fs;
    if (::statfs(temp_folder().c_str(), &fs) != 0) return std::nullopt;
    return spill_room(fs);
}
}  // namespace

std::shared_ptr<Spill> Spill::open(std::uint64_t stream_size, ArchiveId archive) {
    if (stream_size == 0 || stream_size > kMaxSpill) return nullptr;
    auto room = temp_room();
    if (!room || *room < stream_size) return nullptr;
    return make(stream_size, archive);
}

std::shared_ptr<Spill> Spill::open_up_to(std::uint64_t most, ArchiveId archive) {
    auto room = temp_room();
    if (!room || std::min(*room, most) == 0) return nullptr;
    return make(std::min(*room, most), archive);
}

std::shared_ptr<Spill> Spill::make(std::uint64_t limit, ArchiveId archive) {
    base::UniqueFd fd(::open(temp_folder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd) return nullptr;
    return std::shared_ptr<Spill>(new Spill(std::move(fd), limit, archive));
}

bool Spill::extend_to(std::uint64_t stream_size) {
    std::uint64_t limit = limit_.load(std::memory_order_acquire);
    if (stream_size <= limit) return true;
    if (limit == 0 || stream_size > kMaxSpill) return false;  // stopped, or too big
    struct statfs fs;
    if (::fstatfs(fd_.get(), &fs) != 0) return false;
    auto room = spill_room(fs);
    if (!room || *room < stream_size - std::min(stream_size, end())) return false;
    limit_.compare_exchange_strong(limit, stream_size, std::memory_order_acq_rel);
    return limit_.load(std::memory_order_acquire) >= stream_size;
}

std::unique_ptr<ByteReader> Spill::tee(std::unique_ptr<ByteReader> inner, int archive_fd) {
    if (ArchiveId::of_fd(archive_fd) != archive_) return inner;
    bool expected = false;
    // One writer at a time, and the file grows from its start only: a pass
    // while another writes, or one after the file is complete, keeps nothing.
    if (end() >= limit_.load(std::memory_order_acquire) || !writer_.compare_exchange_strong(expected, true))
        return inner;
    return std::make_unique<SpillTee>(std::move(inner), *this);
}

}  // namespace zorvik::tarvane
