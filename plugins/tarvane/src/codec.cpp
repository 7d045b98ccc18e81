/*
 * Holds the stream layer for tar archives: readers that pull bytes from another reader, writers
 * that push bytes into a sink, and the choice of gzip, bzip2, xz or zstd between them.
 * open_decoder and open_encoder build one object per compression, call its init and return it
 * through the base class. A read of 0 bytes into a non-empty buffer means the end. Written data
 * moves through a codec's output buffer to the sink, and finish must be called last to emit the
 * stream's tail. ReadAhead puts a reader on its own thread; available_threads sizes the parallel
 * encoders.
 */
#include "codec.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zorvik/base/channel.hpp"
#include "zorvik/base/os_error.hpp"

namespace zorvik::tarvane {

namespace {

// Also bounds what InputBuffer::ensure can look ahead, since the unread bytes have to fit the
// buffer.
constexpr std::size_t kInputBuffer = 128 * 1024;
constexpr std::size_t kOutputBuffer = 256 * 1024;

}  // namespace

// Skips by reading into a scratch buffer and dropping the data, for sources that cannot seek. The
// result is less than n when the source ends first; that is not an error.
std::expected<std::uint64_t, std::string> ByteReader::skip(std::uint64_t n) {
    std::vector<char> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(n, kOutputBuffer)));
    std::uint64_t done = 0;
    while (done < n) {
        auto got = read(scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n - done, scratch.size())));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        done += *got;
    }
    return done;
}

// A read interrupted by a signal is tried again. The count may be below n, and 0 means the end of
// the file.
std::expected<std::size_t, std::string> FdReader::read(char* buf, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        return std::unexpected(base::last_os_error_text());
    }
}

std::expected<std::uint64_t, std::string> FdReader::skip(std::uint64_t n) {
    if (!seek_) return ByteReader::skip(n);
    if (n == 0) return 0;
    // A seek may go beyond the end of the file and still succeed, so n is returned without a check
    // against the file's length; the next read then yields 0.
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) return std::unexpected(base::last_os_error_text());
    return n;
}

FdWriter::FdWriter(int fd) : fd_(fd) { buf_.reserve(kOutputBuffer); }

// One write call may take part of the data, so the loop goes on from off until the buffer is out.
// The buffer is cleared after the last byte, not piece by piece.
std::expected<void, std::string> FdWriter::flush() {
    std::size_t off = 0;
    while (off < buf_.size()) {
        ssize_t put = ::write(fd_, buf_.data() + off, buf_.size() - off);
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::last_os_error_text());
        }
        if (put == 0) return std::unexpected(std::string("failed to write whole buffer"));
        off += static_cast<std::size_t>(put);
    }
    buf_.clear();
    return {};
}

std::expected<void, std::string> FdWriter::write(const char* data, std::size_t n) {
    // Flushes first when the new data would not fit, which keeps the bytes in order. With 200 KiB
    // buffered and 100 KiB arriving, the 200 KiB go out and the 100 KiB are then buffered.
    if (buf_.size() + n > kOutputBuffer) {
        if (auto r = flush(); !r) return r;
    }
    // The buffer is empty here: had it held a byte, a block of this size would have triggered the
    // flush above. Replacing its contents therefore loses nothing.
    if (n >= kOutputBuffer) {
        buf_.assign(data, n);
        return flush();
    }
    buf_.append(data, n);
    return {};
}

std::expected<void, std::string> FdWriter::finish() { return flush(); }

namespace {

// Shared input buffering of the decoders.
class InputBuffer {
public:
    // Unread bytes lie between pos_ and len_. A decoder points its library at data() and reports
    // what was used through consume(), so bytes behind the end of one compressed stream stay here
    // for the next.
    explicit InputBuffer(ByteReader& src) : src_(src), buf_(kInputBuffer) {}
    // Refills when empty; false at the end of the source.
    std::expected<bool, std::string> fill() {
        if (pos_ < len_) return true;
        if (eof_) return false;
        auto got = src_.read(buf_.data(), buf_.size());
        if (!got) return std::unexpected(got.error());
        pos_ = 0;
        len_ = *got;
        if (len_ == 0) eof_ = true;
        return len_ > 0;
    }
    // Makes at least k bytes readable unless the source ends first.
    std::expected<void, std::string> ensure(std::size_t k) {
        while (size() < k && !eof_) {
            // Moves the unread bytes to the front to make room behind them, and repeats because a
            // read may return a single byte. Pointers taken from data() before the call are
            // invalid afterwards. k must not exceed the buffer size; the callers ask for 2 and 3.
            std::memmove(buf_.data(), buf_.data() + pos_, size());
            len_ -= pos_;
            pos_ = 0;
            auto got = src_.read(buf_.data() + len_, buf_.size() - len_);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) eof_ = true;
            len_ += *got;
        }
        return {};
    }
    const char* data() const { return buf_.data() + pos_; }
    std::size_t size() const { return len_ - pos_; }
    void consume(std::size_t n) { pos_ += n; }
    bool eof() const { return eof_ && pos_ >= len_; }

private:
    ByteReader& src_;
    std::vector<char> buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
};

// Decodes gzip, including several members in a row, as one stream. init must succeed before read.
// member_ended_ marks the gap between two members, started_ tells an empty source from a cut one,
// and done_ makes later reads return 0.
class GzipReader final : public ByteReader {
public:
    explicit GzipReader(ByteReader& src) : in_(src) {}
    ~GzipReader() override {
        if (live_) inflateEnd(&z_);
    }
    std::expected<void, std::string> init() {
        std::memset(&z_, 0, sizeof z_);
        // 15 selects the largest window and 16 more makes zlib expect a gzip header and trailer.
        int rc = inflateInit2(&z_, 15 + 16);
        if (rc != Z_OK) return std::unexpected(fmt::format("zlib error {}", rc));
        live_ = true;
        return {};
    }
    std::expected<std::size_t, std::string> read(char* buf, std::size_t n) override {
        if (done_ || n == 0) return 0;
        // zlib counts in 32 bits, so one call delivers at most 1 GiB; the caller reads again for
        // the rest.
        std::size_t want = std::min<std::size_t>(n, 1u << 30);
        z_.next_out = reinterpret_cast<Bytef*>(buf);
        z_.avail_out = static_cast<uInt>(want);
        while (z_.avail_out > 0) {
            if (member_ended_) {
                // Another member follows only when the next bytes are a gzip magic.
                if (auto ok = in_.ensure(2); !ok) return std::unexpected(ok.error());
                if (in_.size() < 2) { done_ = true; break; }
                auto* p = reinterpret_cast<const unsigned char*>(in_.data());
                // Anything else after a member, such as zero padding, is ignored and ends the data
                // without an error.
                if (p[0] != 0x1f || p[1] != 0x8b) { done_ = true; break; }
                inflateReset(&z_);
                member_ended_ = false;
            }
            if (z_.avail_in == 0) {
                auto more = in_.fill();
                if (!more) return std::unexpected(more.error());
                if (!*more) {
                    // A source without a single byte decodes to nothing; one that stops inside a
                    // member is an error.
                    if (!started_) { done_ = true; break; }
                    return std::unexpected(std::string("unexpected end of gzip stream"));
                }
                z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
                z_.avail_in = static_cast<uInt>(in_.size());
            }
            std::size_t before = z_.avail_in;
            int rc = inflate(&z_, Z_NO_FLUSH);
            // zlib moves only its own pointers; this keeps pos_ in step with them.
            in_.consume(before - z_.avail_in);
            started_ = true;
            if (rc == Z_STREAM_END) {
                member_ended_ = true;
                // ensure may move the buffered bytes, which would leave next_in stale. With 0 here
                // the loop fetches the pointer again; fill returns at once while bytes are left.
                z_.avail_in = 0;  // the rest stays in in_
                continue;
            }
            if (rc == Z_BUF_ERROR && z_.avail_in == 0) continue;
            if (rc != Z_OK) {
                return std::unexpected(fmt::format("corrupt gzip stream: {}", z_.msg ? z_.msg : "data error"));
            }
        }
        return want - z_.avail_out;
    }

private:
    InputBuffer in_;
    z_stream z_{};
    bool live_ = false;
    bool started_ = false;
    bool member_ended_ = false;
    bool done_ = false;
};

std::string bz_error_text(int rc) {
    switch (rc) {
        case BZ_DATA_ERROR: return "corrupt bzip2 stream: data error";
        case BZ_DATA_ERROR_MAGIC: return "corrupt bzip2 stream: not bzip2 data";
        case BZ_MEM_ERROR: return "bzip2: out of memory";
        case BZ_PARAM_ERROR: return "bzip2: bad parameter";
        default: return fmt::format("bzip2 error {}", rc);
    }
}

// Follows the same scheme as GzipReader, with bzip2 streams in place of gzip members.
class Bzip2Reader final : public ByteReader {
public:
    explicit Bzip2Reader(ByteReader& src) : in_(src) {}
    ~Bzip2Reader() override {
        if (live_) BZ2_bzDecompressEnd(&s_);
    }
    std::expected<void, std::string> init() {
        std::memset(&s_, 0, sizeof s_);
        int rc = BZ2_bzDecompressInit(&s_, 0, 0);
        if (rc != BZ_OK) return std::unexpected(bz_error_text(rc));
        live_ = true;
        return {};
    }
    std::expected<std::size_t, std::string> read(char* buf, std::size_t n) override {
        if (done_ || n == 0) return 0;
        std::size_t want = std::min<std::size_t>(n, 1u << 30);
        s_.next_out = buf;
        s_.avail_out = static_cast<unsigned>(want);
        while (s_.avail_out > 0) {
            if (stream_ended_) {
                if (auto ok = in_.ensure(3); !ok) return std::unexpected(ok.error());
                // A further stream must begin with these three bytes; other data, or fewer than 3
                // bytes, ends the output quietly.
                if (in_.size() < 3 || std::memcmp(in_.data(), "BZh", 3) != 0) {
                    done_ = true;
                    break;
                }
                // bzlib has no reset call, so the state is torn down and made anew. live_ is false
                // in between, which keeps the destructor from ending the state twice should the
                // init fail. The output position is saved because memset wipes it.
                BZ2_bzDecompressEnd(&s_);
                live_ = false;
                char* out = s_.next_out;
                unsigned avail = s_.avail_out;
                std::memset(&s_, 0, sizeof s_);
                int rc = BZ2_bzDecompressInit(&s_, 0, 0);
                if (rc != BZ_OK) return std::unexpected(bz_error_text(rc));
                live_ = true;
                s_.next_out = out;
                s_.avail_out = avail;
                stream_ended_ = false;
            }
            if (s_.avail_in == 0) {
                auto more = in_.fill();
                if (!more) return std::unexpected(more.error());
                if (!*more) {
                    if (!started_) { done_ = true; break; }
                    return std::unexpected(std::string("unexpected end of bzip2 stream"));
                }
                s_.next_in = const_cast<char*>(in_.data());
                s_.avail_in = static_cast<unsigned>(in_.size());
            }
            unsigned before = s_.avail_in;
            int rc = BZ2_bzDecompress(&s_);
            in_.consume(before - s_.avail_in);
            started_ = true;
            if (rc == BZ_STREAM_END) {
                stream_ended_ = true;
                s_.avail_in = 0;
                continue;
            }
            if (rc != BZ_OK) return std::unexpected(bz_error_text(rc));
        }
        return want - s_.avail_out;
    }

private:
    InputBuffer in_;
    bz_stream s_{};
    bool live_ = false;
    bool started_ = false;
    bool stream_ended_ = false;
    bool done_ = false;
};

std::string lzma_error_text(lzma_ret rc) {
    switch (rc) {
        case LZMA_MEM_ERROR: return "xz: out of memory";
        case LZMA_MEMLIMIT_ERROR: return "xz: memory limit reached";
        case LZMA_FORMAT_ERROR: return "corrupt xz stream: not xz data";
        case LZMA_OPTIONS_ERROR: return "xz: unsupported options";
        case LZMA_DATA_ERROR: return "corrupt xz stream: data error";
        case LZMA_BUF_ERROR: return "unexpected end of xz stream";
        case LZMA_UNSUPPORTED_CHECK: return "xz: unsupported integrity check";
        case LZMA_PROG_ERROR: return "xz: programming error";
        default: return fmt::format("xz error {}", static_cast<int>(rc));
    }
}

// liblzma finds the borders between streams itself, so no flag for an ended stream is needed. The
// destructor may call lzma_end without init, because LZMA_STREAM_INIT is a valid empty state.
class XzReader final : public ByteReader {
public:
    explicit XzReader(ByteReader& src) : in_(src) {}
    ~XzReader() override { lzma_end(&s_); }
    std::expected<void, std::string> init() {
        // Concatenated streams (and stream padding) are read as one.
        lzma_ret rc = lzma_stream_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED);
        if (rc != LZMA_OK) return std::unexpected(lzma_error_text(rc));
        return {};
    }
    std::expected<std::size_t, std::string> read(char* buf, std::size_t n) override {
        if (done_ || n == 0) return 0;
        s_.next_out = reinterpret_cast<uint8_t*>(buf);
        s_.avail_out = n;
        while (s_.avail_out > 0) {
            lzma_action action = LZMA_RUN;
            if (s_.avail_in == 0) {
                auto more = in_.fill();
                if (!more) return std::unexpected(more.error());
                if (*more) {
                    s_.next_in = reinterpret_cast<const uint8_t*>(in_.data());
                    s_.avail_in = in_.size();
                } else {
                    if (!started_) { done_ = true; break; }
                    // With LZMA_CONCATENATED the decoder cannot know that no further stream
                    // follows until it is told so. LZMA_FINISH then yields LZMA_STREAM_END for
                    // complete data, or LZMA_BUF_ERROR, reported as an unexpected end, for cut
                    // data.
                    action = LZMA_FINISH;
                }
            }
            std::size_t before = s_.avail_in;
            lzma_ret rc = lzma_code(&s_, action);
            in_.consume(before - s_.avail_in);
            started_ = true;
            if (rc == LZMA_STREAM_END) { done_ = true; break; }
            if (rc != LZMA_OK) return std::unexpected(lzma_error_text(rc));
        }
        return n - s_.avail_out;
    }

private:
    InputBuffer in_;
    lzma_stream s_ = LZMA_STREAM_INIT;
    bool started_ = false;
    bool done_ = false;
};

// Uses its own buffer in place of InputBuffer, since zstd goes from one frame to the next without
// a look ahead. last_ret_zero_ holds whether the last call ended exactly at the end of a frame
// with its output delivered, which decides if the end of the source is a proper end.
class ZstdReader final : public ByteReader {
public:
    explicit ZstdReader(ByteReader& src) : src_(src), buf_(ZSTD_DStreamInSize()) {}
    ~ZstdReader() override { ZSTD_freeDStream(d_); }
    std::expected<void, std::string> init() {
        d_ = ZSTD_createDStream();
        if (!d_) return std::unexpected(std::string("zstd: cannot create a decompression context"));
        ZSTD_initDStream(d_);
        return {};
    }
    std::expected<std::size_t, std::string> read(char* buf, std::size_t n) override {
        if (done_ || n == 0) return 0;
        ZSTD_outBuffer out{buf, n, 0};
        while (out.pos < out.size) {
            if (in_.pos == in_.size) {
                if (eof_) {
                    if (last_ret_zero_) { done_ = true; break; }
                    // The last frame may still hold output; anything else is a cut stream.
                    std::size_t before = out.pos;
                    ZSTD_inBuffer empty{buf_.data(), 0, 0};
                    std::size_t rc = ZSTD_decompressStream(d_, &out, &empty);
                    if (ZSTD_isError(rc)) return std::unexpected(fmt::format("corrupt zstd stream: {}", ZSTD_getErrorName(rc)));
                    last_ret_zero_ = rc == 0;
                    // out has room here, so a call that writes nothing and still wants more cannot
                    // get further: the frame was cut.
                    if (!last_ret_zero_ && out.pos == before) {
                        return std::unexpected(std::string("unexpected end of zstd stream"));
                    }
                    continue;
                }
                auto got = src_.read(buf_.data(), buf_.size());
                if (!got) return std::unexpected(got.error());
                if (*got == 0) { eof_ = true; continue; }
                in_ = ZSTD_inBuffer{buf_.data(), *got, 0};
            }
            std::size_t rc = ZSTD_decompressStream(d_, &out, &in_);
            if (ZSTD_isError(rc)) return std::unexpected(fmt::format("corrupt zstd stream: {}", ZSTD_getErrorName(rc)));
            last_ret_zero_ = rc == 0;
        }
        return out.pos;
    }

private:
    ByteReader& src_;
    std::vector<char> buf_;
    ZSTD_DStream* d_ = nullptr;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    bool eof_ = false;
    bool done_ = false;
    bool last_ret_zero_ = true;  // no frame started yet
};

class PassWriter final : public ByteWriter {
public:
    explicit PassWriter(ByteWriter& sink) : sink_(sink) {}
    std::expected<void, std::string> write(const char* data, std::size_t n) override { return sink_.write(data, n); }
    std::expected<void, std::string> finish() override { return sink_.finish(); }

private:
    ByteWriter& sink_;
};

class GzipWriter final : public ByteWriter {
public:
    explicit GzipWriter(ByteWriter& sink) : sink_(sink), out_(kOutputBuffer) {}
    ~GzipWriter() override {
        if (live_) deflateEnd(&z_);
    }
    std::expected<void, std::string> init(int level) {
        std::memset(&z_, 0, sizeof z_);
        int rc = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) return std::unexpected(fmt::format("zlib error {}", rc));
        live_ = true;
        // No name, time 0, operating system 255; zlib sets the extra flags from the level.
        std::memset(&header_, 0, sizeof header_);
        header_.os = 255;
        header_.time = 0;
        // zlib keeps this pointer and reads the struct when it writes the header during a later
        // deflate, so header_ is a member and not a local.
        rc = deflateSetHeader(&z_, &header_);
        if (rc != Z_OK) return std::unexpected(fmt::format("zlib error {}", rc));
        return {};
    }
    std::expected<void, std::string> write(const char* data, std::size_t n) override {
        return run(data, n, Z_NO_FLUSH);
    }
    std::expected<void, std::string> finish() override {
        if (auto r = run(nullptr, 0, Z_FINISH); !r) return r;
        return sink_.finish();
    }

private:
    // Feeds one piece of input and passes the output on each time the loop comes round. deflate
    // may report Z_BUF_ERROR when there is nothing left to do; that is no failure, so only
    // Z_STREAM_ERROR ends the call.
    std::expected<void, std::string> run(const char* data, std::size_t n, int flush) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(n);
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            int rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR) return std::unexpected(std::string("zlib stream error"));
            std::size_t have = out_.size() - z_.avail_out;
            if (have) {
                if (auto r = sink_.write(out_.data(), have); !r) return r;
            }
            // A completely filled output buffer may mean that more is waiting, so without Z_FINISH
            // the loop ends when the input is used up and the buffer has room to spare. With
            // Z_FINISH it ends at Z_STREAM_END, after the trailer.
            if (flush == Z_FINISH) {
                if (rc == Z_STREAM_END) return {};
            } else if (z_.avail_in == 0 && z_.avail_out != 0) {
                return {};
            }
        }
    }
    ByteWriter& sink_;
    std::vector<char> out_;
    z_stream z_{};
    gz_header header_{};
    bool live_ = false;
};

class Bzip2Writer final : public ByteWriter {
public:
    explicit Bzip2Writer(ByteWriter& sink) : sink_(sink), out_(kOutputBuffer) {}
    ~Bzip2Writer() override {
        if (live_) BZ2_bzCompressEnd(&s_);
    }
    std::expected<void, std::string> init(int block) {
        std::memset(&s_, 0, sizeof s_);
        // block is the block size in units of 100,000 bytes, from 1 to 9; the level is used for it
        // directly.
        int rc = BZ2_bzCompressInit(&s_, block, 0, 30);
        if (rc != BZ_OK) return std::unexpected(bz_error_text(rc));
        live_ = true;
        return {};
    }
    std::expected<void, std::string> write(const char* data, std::size_t n) override {
        // bzlib also counts in 32 bits, hence parts of at most 1 GiB. An empty write skips the
        // loop; BZ_RUN without input would be reported as a parameter error.
        while (n > 0) {
            std::size_t part = std::min<std::size_t>(n, 1u << 30);
            if (auto r = run(data, part, BZ_RUN); !r) return r;
            data += part;
            n -= part;
        }
        return {};
    }
    std::expected<void, std::string> finish() override {
        if (auto r = run(nullptr, 0, BZ_FINISH); !r) return r;
        return sink_.finish();
    }

private:
    std::expected<void, std::string> run(const char* data, std::size_t n, int action) {
        s_.next_in = const_cast<char*>(data);
        s_.avail_in = static_cast<unsigned>(n);
        for (;;) {
            s_.next_out = out_.data();
            s_.avail_out = static_cast<unsigned>(out_.size());
            int rc = BZ2_bzCompress(&s_, action);
            if (rc < 0) return std::unexpected(bz_error_text(rc));
            std::size_t have = out_.size() - s_.avail_out;
            if (have) {
                if (auto r = sink_.write(out_.data(), have); !r) return r;
            }
            if (action == BZ_FINISH) {
                if (rc == BZ_STREAM_END) return {};
            } else if (s_.avail_in == 0) {
                return {};
            }
        }
    }
    ByteWriter& sink_;
    std::vector<char> out_;
    bz_stream s_{};
    bool live_ = false;
};

class XzWriter final : public ByteWriter {
public:
    explicit XzWriter(ByteWriter& sink) : sink_(sink), out_(kOutputBuffer) {}
    ~XzWriter() override { lzma_end(&s_); }
    std::expected<void, std::string> init(std::uint32_t preset, unsigned threads) {
        // The parallel encoder is tried first. If it cannot be set up, s_ is put back to its
        // initial state and the single-threaded encoder takes over.
        if (threads >= 2) {
            lzma_mt mt{};
            mt.flags = 0;
            mt.threads = threads;
            mt.block_size = 0;
            mt.timeout = 0;
            mt.preset = preset;
            mt.filters = nullptr;
            // The same CRC-64 check as the single-threaded encoder writes.
            mt.check = LZMA_CHECK_CRC64;
            if (lzma_stream_encoder_mt(&s_, &mt) == LZMA_OK) return {};
            lzma_end(&s_);
            s_ = LZMA_STREAM_INIT;
        }
        lzma_ret rc = lzma_easy_encoder(&s_, preset, LZMA_CHECK_CRC64);
        if (rc != LZMA_OK) return std::unexpected(lzma_error_text(rc));
        return {};
    }
    std::expected<void, std::string> write(const char* data, std::size_t n) override {
        return run(data, n, LZMA_RUN);
    }
    std::expected<void, std::string> finish() override {
        if (auto r = run(nullptr, 0, LZMA_FINISH); !r) return r;
        return sink_.finish();
    }

private:
    std::expected<void, std::string> run(const char* data, std::size_t n, lzma_action action) {
        s_.next_in = reinterpret_cast<const uint8_t*>(data);
        s_.avail_in = n;
        for (;;) {
            s_.next_out = reinterpret_cast<uint8_t*>(out_.data());
            s_.avail_out = out_.size();
            lzma_ret rc = lzma_code(&s_, action);
            if (rc != LZMA_OK && rc != LZMA_STREAM_END) return std::unexpected(lzma_error_text(rc));
            std::size_t have = out_.size() - s_.avail_out;
            if (have) {
                if (auto r = sink_.write(out_.data(), have); !r) return r;
            }
            // While running, the call ends when the input is taken in, though the encoder may keep
            // data for later calls. Finishing needs LZMA_STREAM_END, because the remaining blocks,
            // index and footer can fill the output buffer several times.
            if (action == LZMA_FINISH) {
                if (rc == LZMA_STREAM_END) return {};
            } else if (s_.avail_in == 0) {
                return {};
            }
        }
    }
    ByteWriter& sink_;
    std::vector<char> out_;
    lzma_stream s_ = LZMA_STREAM_INIT;
};

class ZstdWriter final : public ByteWriter {
public:
    explicit ZstdWriter(ByteWriter& sink) : sink_(sink), out_(ZSTD_CStreamOutSize()) {}
    ~ZstdWriter() override { ZSTD_freeCCtx(c_); }
    std::expected<void, std::string> init(int level, unsigned threads) {
        c_ = ZSTD_createCCtx();
        if (!c_) return std::unexpected(std::string("zstd: cannot create a compression context"));
        std::size_t rc = ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, level);
        if (ZSTD_isError(rc)) return std::unexpected(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
        // A library without worker threads refuses this; one thread then does the work.
        (void)ZSTD_CCtx_setParameter(c_, ZSTD_c_nbWorkers, static_cast<int>(std::min(threads, 200u)));
        return {};
    }
    std::expected<void, std::string> write(const char* data, std::size_t n) override {
        ZSTD_inBuffer in{data, n, 0};
        // One call may take only part of the input and may give no output, since zstd collects
        // data into blocks; empty results are not passed on.
        while (in.pos < in.size) {
            ZSTD_outBuffer out{out_.data(), out_.size(), 0};
            std::size_t rc = ZSTD_compressStream2(c_, &out, &in, ZSTD_e_continue);
            if (ZSTD_isError(rc)) return std::unexpected(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
            if (out.pos) {
                if (auto r = sink_.write(out_.data(), out.pos); !r) return r;
            }
        }
        return {};
    }
    std::expected<void, std::string> finish() override {
        ZSTD_inBuffer in{nullptr, 0, 0};
        for (;;) {
            ZSTD_outBuffer out{out_.data(), out_.size(), 0};
            std::size_t rc = ZSTD_compressStream2(c_, &out, &in, ZSTD_e_end);
            if (ZSTD_isError(rc)) return std::unexpected(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
            if (out.pos) {
                if (auto r = sink_.write(out_.data(), out.pos); !r) return r;
            }
            // ZSTD_e_end returns how much is still to be flushed, so 0 means the frame is
            // complete.
            if (rc == 0) break;
        }
        return sink_.finish();
    }

private:
    ByteWriter& sink_;
    std::vector<char> out_;
    ZSTD_CCtx* c_ = nullptr;
};

// Runs the inner reader on a second thread and hands over chunks of up to 256 KiB. Filled chunks
// come through full_, and used strings go back through free_ to spare new allocations. inner_ is
// used by the thread alone once it has started; cur_, pos_ and the flags belong to the consumer,
// so no lock is needed around them.
class ReadAhead final : public ByteReader {
public:
    explicit ReadAhead(std::unique_ptr<ByteReader> inner) : inner_(std::move(inner)) {
        auto [full_tx, full_rx] = base::make_channel<Chunk>(kDepth);
        // Up to 4 strings wait in full_, one is being read and one filled, so 6 places hold them
        // all.
        auto [free_tx, free_rx] = base::make_channel<std::string>(kDepth + 2);
        full_ = std::move(full_rx);
        free_ = std::move(free_tx);
        thread_ = std::thread([this, tx = std::move(full_tx), rx = std::move(free_rx)]() mutable { produce(tx, rx); });
    }
    ~ReadAhead() override {
        // The receiver must go before the join: a producer blocked in send on a full channel would
        // otherwise wait for ever. The join must come before inner_ is destroyed, because the
        // thread uses it.
        full_ = base::Receiver<Chunk>();  // the producer's next send fails
        free_ = base::Sender<std::string>();
        thread_.join();
    }
    std::expected<std::size_t, std::string> read(char* buf, std::size_t n) override {
        if (!fill()) return std::unexpected(error_);
        if (at_end_) return 0;
        std::size_t take = std::min(n, cur_.size() - pos_);
        std::memcpy(buf, cur_.data() + pos_, take);
        pos_ += take;
        return take;
    }
    std::expected<std::uint64_t, std::string> skip(std::uint64_t n) override {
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
    static constexpr std::size_t kChunk = 256 * 1024;
    using Chunk = std::expected<std::string, std::string>;  // empty: the end

    // False after an error; at_end_ once the data is over.
    bool fill() {
        if (failed_) return false;
        while (!at_end_ && pos_ >= cur_.size()) {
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

    void produce(base::Sender<Chunk>& tx, base::Receiver<std::string>& recycled) {
        for (;;) {
            std::string buf;
            if (auto old = recycled.try_recv()) buf = std::move(*old);
            buf.resize(kChunk);
            std::size_t have = 0;
            // Short reads are gathered until the chunk is full. A source of 300 KiB gives chunks
            // of 262,144 and 45,056 bytes and then an empty one, which marks the end; inner_ must
            // therefore keep returning 0 after its end.
            while (have < buf.size()) {
                auto got = inner_->read(buf.data() + have, buf.size() - have);
                if (!got) {
                    // Data read before the error is sent first, so the consumer gets it all before
                    // the error.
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
    std::string error_;
};

// Finds the CPU quota that the process's control groups set, for both the v2 layout and the v1 cpu
// controller. Returns nothing without a quota, and at least 1 otherwise: 2.5 CPUs become 2, and
// 0.5 becomes 1.
std::optional<unsigned> cgroup_quota_cpus() {
    std::ifstream cg("/proc/self/cgroup");
    std::string line;
    std::optional<double> best;
    auto consider = [&](double cpus) {
        if (cpus > 0 && (!best || cpus < *best)) best = cpus;
    };
    auto read_text = [](const std::string& path) -> std::optional<std::string> {
        std::ifstream f(path);
        if (!f) return std::nullopt;
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    while (std::getline(cg, line)) {
        // A line has the form id:controllers:path. In v2 the id is 0 and the controllers are
        // empty, as in 0::/a/b.
        auto first = line.find(':');
        auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
        bool v1cpu = false;
        {
            std::stringstream cs(controllers);
            std::string c;
            while (std::getline(cs, c, ',')) v1cpu = v1cpu || c == "cpu";
        }
        if (!v2 && !v1cpu) continue;
        // Walk from the process's group up to the root; the tightest quota counts.
        for (std::string p = path;;) {
            if (v2) {
                if (auto t = read_text("/sys/fs/cgroup" + p + "/cpu.max")) {
                    std::stringstream ts(*t);
                    std::string quota;
                    double period = 0;
                    ts >> quota >> period;
                    // cpu.max holds quota and period in microseconds: 200000 100000 means 2 CPUs,
                    // and the word max means no limit.
                    if (quota != "max" && period > 0) consider(std::stod(quota) / period);
                }
            } else {
                // The v1 controller may be mounted alone or together with cpuacct; the first
                // folder that has both files is used.
                for (const char* dir : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
                    auto q = read_text(std::string(dir) + p + "/cpu.cfs_quota_us");
                    auto per = read_text(std::string(dir) + p + "/cpu.cfs_period_us");
                    if (q && per) {
                        double quota = std::atof(q->c_str());
                        double period = std::atof(per->c_str());
                        if (quota > 0 && period > 0) consider(quota / period);
                        break;
                    }
                }
            }
            if (p.empty() || p == "/") break;
            // Goes up one level: /a/b, then /a, then /, after which the loop ends.
            auto slash = p.rfind('/');
            p = slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
        }
    }
    if (!best) return std::nullopt;
    return std::max(1u, static_cast<unsigned>(*best));
}

}  // namespace

// The decoder keeps a reference to source, which must outlive it. Compressed bytes are drawn in
// blocks, so after use source may stand well beyond the end of the compressed data.
std::expected<std::unique_ptr<ByteReader>, std::string> open_decoder(TarCompression compression,
                                                                     ByteReader& source) {
    switch (compression) {
        case TarCompression::None: {
            // Wraps source without owning it, so the caller gets a unique_ptr in this case too.
            // skip is forwarded, because the inherited version would read the data where the
            // source may be able to seek.
            struct Borrow final : ByteReader {
                explicit Borrow(ByteReader& s) : s_(s) {}
                std::expected<std::size_t, std::string> read(char* buf, std::size_t n) override { return s_.read(buf, n); }
                std::expected<std::uint64_t, std::string> skip(std::uint64_t n) override { return s_.skip(n); }
                ByteReader& s_;
            };
            return std::make_unique<Borrow>(source);
        }
        case TarCompression::Gzip: {
            auto r = std::make_unique<GzipReader>(source);
            if (auto ok = r->init(); !ok) return std::unexpected(ok.error());
            return r;
        }
        case TarCompression::Bzip2: {
            auto r = std::make_unique<Bzip2Reader>(source);
            if (auto ok = r->init(); !ok) return std::unexpected(ok.error());
            return r;
        }
        case TarCompression::Xz: {
            auto r = std::make_unique<XzReader>(source);
            if (auto ok = r->init(); !ok) return std::unexpected(ok.error());
            return r;
        }
        case TarCompression::Zstd: {
            auto r = std::make_unique<ZstdReader>(source);
            if (auto ok = r->init(); !ok) return std::unexpected(ok.error());
            return r;
        }
    }
    return std::unexpected(std::string("unknown compression"));
}

// Maps the index 0 to the fastest setting and 2 to the strongest; other values, negative ones
// included, take the middle. For gzip, bzip2 and xz this gives 1, 6 and 9, for zstd 1, 9 and 19.
EncoderSettings encoder_settings(TarCompression compression, std::int32_t level_index) {
    int pick = level_index == 0 ? 0 : level_index == 2 ? 2 : 1;
    EncoderSettings s;
    switch (compression) {
        case TarCompression::None: break;
        case TarCompression::Gzip: s.level = pick == 0 ? 1 : pick == 2 ? 9 : 6; break;
        case TarCompression::Bzip2: s.level = pick == 0 ? 1 : pick == 2 ? 9 : 6; break;
        case TarCompression::Xz:
            s.level = pick == 0 ? 1 : pick == 2 ? 9 : 6;
            // Each xz thread has its own encoder state, which is largest at preset 9; there the
            // count is capped at 2 instead of 8.
            s.threads = available_threads(pick == 2 ? 2 : 8);
            break;
        case TarCompression::Zstd:
            s.level = pick == 0 ? 1 : pick == 2 ? 19 : 9;
            s.threads = available_threads(0xffffffffULL);
            break;
    }
    return s;
}

// sink must outlive the writer. An init that fails destroys the half-made writer and returns its
// text, so a returned writer is ready for write; finish also finishes sink.
std::expected<std::unique_ptr<ByteWriter>, std::string> open_encoder(TarCompression compression,
                                                                     const EncoderSettings& settings,
                                                                     ByteWriter& sink) {
    switch (compression) {
        case TarCompression::None: return std::make_unique<PassWriter>(sink);
        case TarCompression::Gzip: {
            auto w = std::make_unique<GzipWriter>(sink);
            if (auto ok = w->init(settings.level); !ok) return std::unexpected(ok.error());
            return w;
        }
        case TarCompression::Bzip2: {
            auto w = std::make_unique<Bzip2Writer>(sink);
            if (auto ok = w->init(settings.level); !ok) return std::unexpected(ok.error());
            return w;
        }
        case TarCompression::Xz: {
            auto w = std::make_unique<XzWriter>(sink);
            if (auto ok = w->init(static_cast<std::uint32_t>(settings.level), settings.threads); !ok) {
                return std::unexpected(ok.error());
            }
            return w;
        }
        case TarCompression::Zstd: {
            auto w = std::make_unique<ZstdWriter>(sink);
            if (auto ok = w->init(settings.level, settings.threads); !ok) return std::unexpected(ok.error());
            return w;
        }
    }
    return std::unexpected(std::string("unknown compression"));
}

// Takes over inner and starts to read at once. What inner reads from must not be used elsewhere
// until the result is destroyed.
std::unique_ptr<ByteReader> read_ahead(std::unique_ptr<ByteReader> inner) {
    return std::make_unique<ReadAhead>(std::move(inner));
}

// Starts from the CPUs the calling thread may run on, lowers that to the control group quota and
// then to cap: 16 CPUs, a quota of 4 and a cap of 8 give 4. The result is at least 1, even for a
// cap of 0.
unsigned available_threads(std::uint64_t cap) {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned count = 0;
    // The fixed-size set can be too small for a machine with very many CPUs; the call then fails
    // and the number of online CPUs is used.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        count = static_cast<unsigned>(CPU_COUNT(&set));
    } else {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n > 0) count = static_cast<unsigned>(n);
    }
    if (count == 0) return 1;
    if (auto quota = cgroup_quota_cpus()) count = std::min(count, *quota);
    return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(cap, count)));
}

}  // namespace zorvik::tarvane
