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

}  // namespace

class SpillTee final : public ByteReader {
public:
    SpillTee(std::unique_ptr<ByteReader> inner, Spill& spill) : inner_(std::move(inner)), spill_(spill) {}
    ~SpillTee() override { spill_.writer_.store(false, std::memory_order_release); }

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
        if (pos_ + n > spill_.limit_) {
            stopped_ = true;
            return;
        }
        // An earlier pass may have kept the start already.
        std::uint64_t have = spill_.end();
        if (pos_ + n <= have) {
            pos_ += n;
            return;
        }
        std::size_t off = pos_ < have ? static_cast<std::size_t>(have - pos_) : 0;
        while (off < n) {
            ssize_t put = ::pwrite(spill_.fd(), buf + off, n - off, static_cast<off_t>(pos_ + off));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                stopped_ = true;  // a full disk ends the keeping, not the pass
                return;
            }
            off += static_cast<std::size_t>(put);
        }
        pos_ += n;
        spill_.end_.store(pos_, std::memory_order_release);
    }

    std::unique_ptr<ByteReader> inner_;
    Spill& spill_;
    std::uint64_t pos_ = 0;
    bool stopped_ = false;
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

std::shared_ptr<Spill> Spill::open(std::uint64_t stream_size, ArchiveId archive) {
    if (stream_size == 0 || stream_size > kMaxSpill) return nullptr;
    std::string dir = temp_folder();
    struct statfs fs;
    if (::statfs(dir.c_str(), &fs) != 0) return nullptr;
    if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) return nullptr;  // it would be memory
    std::uint64_t room = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
    if (room / 2 < stream_size) return nullptr;
    base::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd) return nullptr;
    return std::shared_ptr<Spill>(new Spill(std::move(fd), stream_size, archive));
}

std::unique_ptr<ByteReader> Spill::tee(std::unique_ptr<ByteReader> inner, int archive_fd) {
    if (ArchiveId::of_fd(archive_fd) != archive_) return inner;
    bool expected = false;
    // One writer at a time, and the file grows from its start only: a pass
    // while another writes, or one after the file is complete, keeps nothing.
    if (end() >= limit_ || !writer_.compare_exchange_strong(expected, true)) return inner;
    return std::make_unique<SpillTee>(std::move(inner), *this);
}

}  // namespace zorvik::tarvane
