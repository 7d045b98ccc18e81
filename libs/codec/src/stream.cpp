/*
 * Byte sources that can be stacked on one another, and a buffered writer onto a file descriptor. A
 * reader reports how many bytes it delivered, 0 stands for the end, and failures travel inside the
 * result. Wrappers cap a source, lend it without giving it away, or move its reads to a second
 * thread that hands over 256 KiB chunks through a channel. The writer gathers small pieces, so the
 * last of them reach the descriptor only with flush() or finish().
 */
#include "zorvik/codec/stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "zorvik/base/channel.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::codec {

namespace {
constexpr std::size_t kScratch = 256uz * 1024;
constexpr std::size_t kWriteBuffer = 256uz * 1024;
}  // namespace

// The fallback for sources that cannot seek: reads and throws away. A result below n means that
// the source ended first; n of 0 reads nothing.
CodecResult<std::uint64_t> ByteReader::skip(std::uint64_t n) {
    std::vector<char> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(n, kScratch)));
    std::uint64_t done = 0;
    while (done < n) {
        ZORVIK_TRY_ASSIGN(auto got, read(scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n - done, scratch.size()))));
        if (got == 0) break;
        done += got;
    }
    return done;
}

// A single read may come back short, so only a count below n tells the caller that the end was
// reached. On an error the count of bytes already placed in buf is lost.
CodecResult<std::size_t> read_full(ByteReader& reader, char* buf, std::size_t n) {
    std::size_t have = 0;
    while (have < n) {
        ZORVIK_TRY_ASSIGN(auto got, reader.read(buf + have, n - have));
        if (got == 0) break;
        have += got;
    }
    return have;
}

CodecResult<std::size_t> FdReader::read(char* buf, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        // A signal arrived before any byte was read, so trying again loses nothing.
        if (errno == EINTR) continue;
        return std::unexpected(CodecError::io(base::last_os_error_text()));
    }
}

CodecResult<std::uint64_t> FdReader::skip(std::uint64_t n) {
    if (!seek_) return ByteReader::skip(n);
    if (n == 0) return 0;
    // Never past the end, and never by an amount that does not fit a signed offset.
    off_t here = ::lseek(fd_, 0, SEEK_CUR);
    struct stat st;
    if (here < 0 || ::fstat(fd_, &st) != 0) return std::unexpected(CodecError::io(base::last_os_error_text()));
    // A position already beyond the end counts as nothing left; the plain difference would be
    // negative and turn into a huge unsigned number.
    std::uint64_t left = st.st_size > here ? static_cast<std::uint64_t>(st.st_size - here) : 0;
    // With 1000 bytes in the file and the position at 600, a skip of 5000 moves 400 and reports
    // 400. lseek itself would accept the larger offset.
    std::uint64_t step = std::min(n, left);
    if (step > 0 && ::lseek(fd_, static_cast<off_t>(here + static_cast<off_t>(step)), SEEK_SET) < 0) {
        return std::unexpected(CodecError::io(base::last_os_error_text()));
    }
    return step;
}

CodecResult<std::size_t> MemoryReader::read(char* buf, std::size_t n) {
    std::size_t take = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), take);
    data_.remove_prefix(take);
    return take;
}

CodecResult<std::uint64_t> MemoryReader::skip(std::uint64_t n) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, data_.size()));
    data_.remove_prefix(take);
    return take;
}

CodecResult<std::size_t> LimitReader::read(char* buf, std::size_t n) {
    // A used-up limit answers without touching the inner reader, whose next bytes belong to
    // somebody else.
    if (left_ == 0 || n == 0) return 0;
    auto got = inner_->read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)));
    // Charged with what was delivered, not what was asked for, so a short read leaves the
    // remainder available.
    if (got) left_ -= *got;
    return got;
}

CodecResult<std::uint64_t> LimitReader::skip(std::uint64_t n) {
    auto got = inner_->skip(std::min(n, left_));
    if (got) left_ -= *got;
    return got;
}

namespace {

// Lets a reader be passed where ownership is expected. The reader lent must outlive this object.
// Skips are forwarded too, so a seeking source still seeks.
class Borrowed final : public ByteReader {
public:
    explicit Borrowed(ByteReader& r) : r_(r) {}
    CodecResult<std::size_t> read(char* buf, std::size_t n) override { return r_.read(buf, n); }
    CodecResult<std::uint64_t> skip(std::uint64_t n) override { return r_.skip(n); }

private:
    ByteReader& r_;
};

// The thread uses only inner_ and the channel ends moved into it, so cur_, pos_ and the flags
// belong to the reading side and need no lock. Emptied buffers travel back through free_ to be
// filled again.
class ReadAhead final : public ByteReader {
public:
    explicit ReadAhead(std::unique_ptr<ByteReader> inner) : inner_(std::move(inner)) {
        auto [full_tx, full_rx] = base::make_channel<Chunk>(kDepth);
        auto [free_tx, free_rx] = base::make_channel<std::string>(kDepth + 2);
        full_ = std::move(full_rx);
        free_ = std::move(free_tx);
        thread_ = std::thread([this, tx = std::move(full_tx), rx = std::move(free_rx)]() mutable { produce(tx, rx); });
    }
    // Both channel ends go before the join, or a producer waiting for room would never return. An
    // inner read already under way still has to finish.
    ~ReadAhead() override {
        full_ = base::Receiver<Chunk>();  // the producer's next send fails
        free_ = base::Sender<std::string>();
        thread_.join();
    }
    CodecResult<std::size_t> read(char* buf, std::size_t n) override {
        if (!fill()) return std::unexpected(error_);
        if (at_end_) return 0;
        std::size_t take = std::min(n, cur_.size() - pos_);
        std::memcpy(buf, cur_.data() + pos_, take);
        pos_ += take;
        return take;
    }
    CodecResult<std::uint64_t> skip(std::uint64_t n) override {
        std::uint64_t done = 0;
        while (done < n) {
            if (!fill()) return std::unexpected(error_);
            if (at_end_) break;
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, cur_.size() - pos_));
            pos_ += take;
            done += take;
        }
        return done;
    }

private:
    static constexpr std::size_t kDepth = 4;
    static constexpr std::size_t kChunk = 256uz * 1024;
    using Chunk = CodecResult<std::string>;  // empty: the end

    // On true, either cur_ has unread bytes or at_end_ is set. A failure is remembered and given
    // again on later calls.
    bool fill() {
        if (failed_) return false;
        while (!at_end_ && pos_ >= cur_.size()) {
            // Handing the buffer back is optional: if it is not taken, the producer allocates a
            // new one.
            if (!cur_.empty()) (void)free_.try_send(std::move(cur_));
            cur_.clear();
            pos_ = 0;
            auto next = full_.recv();
            if (!next || (*next && (*next)->empty())) {
                at_end_ = true;
                break;
            }
            if (!*next) {
                failed_ = true;
                error_ = std::move(next->error());
                return false;
            }
            cur_ = std::move(**next);
        }
        return true;
    }

    // Short inner reads are gathered into full chunks. A source of 600 KiB arrives as 256, 256 and
    // 88 KiB, then an empty chunk as the end mark.
    void produce(base::Sender<Chunk>& tx, base::Receiver<std::string>& recycled) {
        for (;;) {
            std::string buf;
            if (auto old = recycled.try_recv()) buf = std::move(*old);
            buf.resize(kChunk);
            std::size_t have = 0;
            while (have < buf.size()) {
                auto got = inner_->read(buf.data() + have, buf.size() - have);
                if (!got) {
                    // Bytes read before the failure go first, so the reader gets them before it
                    // sees the error.
                    if (have) {
                        buf.resize(have);
                        if (!tx.send(std::move(buf))) return;
                    }
                    tx.send(std::unexpected(got.error()));
                    return;
                }
                if (*got == 0) break;
                have += *got;
            }
            buf.resize(have);
            bool end = have == 0;
            if (!tx.send(std::move(buf)) || end) return;
        }
    }

    std::unique_ptr<ByteReader> inner_;
    base::Receiver<Chunk> full_;
    base::Sender<std::string> free_;
    std::thread thread_;
    std::string cur_;
    std::size_t pos_ = 0;
    bool at_end_ = false;
    bool failed_ = false;
    CodecError error_;
};

}  // namespace

std::unique_ptr<ByteReader> borrow(ByteReader& reader) { return std::make_unique<Borrowed>(reader); }

std::unique_ptr<ByteReader> read_ahead(std::unique_ptr<ByteReader> inner) {
    return std::make_unique<ReadAhead>(std::move(inner));
}

FdWriter::FdWriter(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer); }

CodecResult<void> FdWriter::flush() {
    std::size_t off = 0;
    while (off < buf_.size()) {
        ssize_t put = ::write(fd_, buf_.data() + off, buf_.size() - off);
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(CodecError::io(base::last_os_error_text()));
        }
        // Going round again without progress could loop forever.
        if (put == 0) return std::unexpected(CodecError::io("failed to write whole buffer"));
        off += static_cast<std::size_t>(put);
    }
    buf_.clear();
    return {};
}

CodecResult<void> FdWriter::write(const char* data, std::size_t n) {
    if (buf_.size() + n > kWriteBuffer) {
        ZORVIK_TRY(flush());
    }
    // buf_ is empty here: any earlier content plus n would have passed the bound above and been
    // flushed, so assign overwrites nothing.
    if (n >= kWriteBuffer) {
        buf_.assign(data, n);
        return flush();
    }
    buf_.append(data, n);
    return {};
}

CodecResult<void> FdWriter::finish() { return flush(); }

}  // namespace zorvik::codec
