#include "spill.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "zorvik/base/try.hpp"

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

// Writes all `n` bytes at `at`; false when the file system refuses them.
bool write_all_at(int fd, const char* data, std::size_t n, std::uint64_t at) {
    std::size_t off = 0;
    while (off < n) {
        ssize_t put = ::pwrite(fd, data + off, n - off, static_cast<off_t>(at + off));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        off += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

// Bytes a batched pass gathers before a write: the index pass reads headers
// 512 bytes at a time.
constexpr std::size_t kWriteBatch = 1uz << 20;
// The most a skip reads at a time.
constexpr std::size_t kSkipChunk = 256uz * 1024;
// Batches of a batched pass on their way to the file.
constexpr std::size_t kBatches = 4;

// Writes the batches of a batched pass on a thread of its own, so that the
// pass does not wait for the file system.
class BatchWriter {
public:
    explicit BatchWriter(Spill& spill) : spill_(spill) {
        for (std::size_t i = 0; i < kBatches; ++i) {
            free_.push_back(std::make_unique_for_overwrite<char[]>(kWriteBatch + kSkipChunk));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~BatchWriter() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Whether a write failed (a full disk): nothing more is kept.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // An empty batch buffer, once one is free.
    std::unique_ptr<char[]> take() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !free_.empty(); });
        auto out = std::move(free_.back());
        free_.pop_back();
        return out;
    }
    // Writes `used` bytes of `batch` at `at`; the stream kept then ends after them.
    void submit(std::unique_ptr<char[]> batch, std::size_t used, std::uint64_t at) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back({std::move(batch), used, at});
        }
        wake_.notify_all();
    }

private:
    struct Job {
        std::unique_ptr<char[]> data;
        std::size_t used;
        std::uint64_t at;
    };

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            if (!failed() && write_at(job.data.get(), job.used, job.at)) {
                spill_.end_.store(job.at + job.used, std::memory_order_release);
            }
            {
                std::lock_guard lock(mutex_);
                free_.push_back(std::move(job.data));
            }
            wake_.notify_all();
        }
    }

    bool write_at(const char* data, std::size_t n, std::uint64_t at) {
        if (write_all_at(spill_.fd(), data, n, at)) return true;
        failed_.store(true, std::memory_order_release);  // a full disk ends the keeping, not the pass
        return false;
    }

    Spill& spill_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::vector<std::unique_ptr<char[]>> free_;
    bool closing_ = false;
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

class SpillTee final : public ByteReader {
public:
    SpillTee(std::unique_ptr<ByteReader> inner, Spill& spill)
        : inner_(std::move(inner)), spill_(spill), have_(spill.end()) {
        if (spill.batch_next_.exchange(false, std::memory_order_acq_rel) && have_ == 0) {
            try {
                batches_.emplace(spill);
                batch_ = batches_->take();
            } catch (const std::system_error&) {
                batches_.reset();  // no thread: every read is written as it comes
            }
        }
    }
    ~SpillTee() override {
        flush(/*more=*/false);
        batches_.reset();  // waits for the writes
        spill_.writer_.store(false, std::memory_order_release);
    }

    CodecResult<std::size_t> read(char* buf, std::size_t n) override {
        auto got = inner_->read(buf, n);
        if (got && *got > 0) keep(buf, *got);
        return got;
    }
    CodecResult<std::uint64_t> skip(std::uint64_t n) override {
        // Skipped bytes are kept too: they are what later reads ask for.
        std::uint64_t done = 0;
        while (done < n) {
            if (batches_ && batches_->failed()) stopped_ = true;
            if (stopped_) {
                ZORVIK_TRY_ASSIGN(auto rest, inner_->skip(n - done));
                return done + rest;
            }
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kSkipChunk));
            CodecResult<std::size_t> got = 0;
            if (batch_ && pos_ + want <= spill_.limit_.load(std::memory_order_acquire)) {
                // Straight into the batch, without a copy (it is flushed at
                // kWriteBatch, so a chunk always fits).
                got = inner_->read(batch_.get() + used_, want);
                if (got) {
                    used_ += *got;
                    pos_ += *got;
                    if (used_ >= kWriteBatch) flush();
                }
            } else {
                scratch_.resize(kSkipChunk);
                got = read(scratch_.data(), want);
            }
            if (!got) return std::unexpected(got.error());
            if (*got == 0) break;
            done += *got;
        }
        return done;
    }

private:
    void keep(const char* buf, std::size_t n) {
        if (batches_ && batches_->failed()) stopped_ = true;
        if (stopped_) return;
        if (pos_ + n > spill_.limit_.load(std::memory_order_acquire)) {
            flush();
            stopped_ = true;
            return;
        }
        if (batch_) {
            // Gathered, or written in batches of their own when large.
            for (std::size_t off = 0; off < n;) {
                if (used_ == kWriteBatch + kSkipChunk) flush();
                std::size_t part = std::min(n - off, kWriteBatch + kSkipChunk - used_);
                std::copy(buf + off, buf + off + part, batch_.get() + used_);
                used_ += part;
                pos_ += part;
                off += part;
            }
            if (used_ >= kWriteBatch) flush();
            return;
        }
        // An earlier pass may have kept the start already (the file changes
        // only through this tee while it lives).
        if (pos_ + n <= have_) {
            pos_ += n;
            return;
        }
        std::size_t off = pos_ < have_ ? static_cast<std::size_t>(have_ - pos_) : 0;
        if (write_at(buf + off, n - off, pos_ + off)) spill_.end_.store(pos_ + n, std::memory_order_release);
        pos_ += n;
    }

    // Hands what was gathered to the writer; with `more`, takes the next batch.
    void flush(bool more = true) {
        if (!batch_ || used_ == 0) return;
        batches_->submit(std::move(batch_), used_, pos_ - used_);
        used_ = 0;
        if (more) batch_ = batches_->take();
    }

    bool write_at(const char* data, std::size_t n, std::uint64_t at) {
        if (write_all_at(spill_.fd(), data, n, at)) return true;
        stopped_ = true;  // a full disk ends the keeping, not the pass
        return false;
    }

    std::unique_ptr<ByteReader> inner_;
    Spill& spill_;
    std::uint64_t have_;
    std::uint64_t pos_ = 0;  // stream bytes passed through, the gathered ones included
    bool stopped_ = false;
    // A batched pass (one that starts an empty file): its writer, and the
    // batch it gathers at the end of the bytes passed through.
    std::optional<BatchWriter> batches_;
    std::unique_ptr<char[]> batch_;
    std::size_t used_ = 0;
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

bool Spill::is_of(const std::string& path) const { return ArchiveId::of_path(path) == archive_; }

bool Spill::holds(std::uint64_t offset, std::uint64_t size) const {
    if (offset + size <= end()) return true;
    if (entry_bytes_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(entries_mutex_);
    auto it = entries_.upper_bound(offset);
    if (it == entries_.begin()) return false;
    --it;
    return offset + size <= it->second;
}

bool Spill::keeps_entries_of(int archive_fd) const {
    if (entries_failed_.load(std::memory_order_acquire)) return false;
    if (entry_bytes_.load(std::memory_order_acquire) >= limit_.load(std::memory_order_acquire)) return false;
    return ArchiveId::of_fd(archive_fd) == archive_;
}

bool Spill::write_entry_data(std::uint64_t at, const char* data, std::size_t n) {
    // Entries never overlap, so what they keep stays within the stream's size.
    if (entry_bytes_.load(std::memory_order_acquire) + n > limit_.load(std::memory_order_acquire)) return false;
    if (!write_all_at(fd(), data, n, at)) {
        entries_failed_.store(true, std::memory_order_release);  // a full disk ends the keeping, not the pass
        return false;
    }
    return true;
}

void Spill::entry_kept(std::uint64_t offset, std::uint64_t size) {
    std::lock_guard lock(entries_mutex_);
    if (!entries_.emplace(offset, offset + size).second) return;
    entry_bytes_.fetch_add(size, std::memory_order_acq_rel);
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
