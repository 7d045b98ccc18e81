/*
 * Turns a compression format and its settings into a streaming writer that compresses whatever it
 * is given and pushes the result into another ByteWriter. Each compressing writer is built around
 * a caller-owned sink, set up once through init, fed by any number of write calls and closed by
 * one finish, which flushes the library's remaining output, writes the end of the stream and then
 * finishes the sink. Compressed bytes pass through a buffer held by the writer, so memory use does
 * not grow with the input. Library failures come back as CodecError values. Separately, the thread
 * count for the parallel encoders is worked out from the processors, the cgroup CPU quota and a
 * caller's cap.
 */
#include "zorvik/codec/encoders.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zorvik/base/process.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::codec {

namespace {

// 256 KiB of output space for each gzip, bzip2 and xz writer; the zstd writer asks its library for
// a size instead.
constexpr std::size_t kOutputBuffer = 256uz * 1024;

class PassWriter final : public ByteWriter {
public:
    explicit PassWriter(ByteWriter& sink) : sink_(sink) {}
    CodecResult<void> write(const char* data, std::size_t n) override { return sink_.write(data, n); }
    CodecResult<void> finish() override { return sink_.finish(); }

private:
    ByteWriter& sink_;
};

// One deflate engine serves three containers, and only the window bits and the optional gzip
// header differ between them. Nothing is finished on destruction, so a writer dropped before
// finish leaves a stream without its end.
class GzipWriter final : public ByteWriter {
public:
    GzipWriter(ByteWriter& sink, Format format) : sink_(sink), out_(kOutputBuffer), format_(format) {}
    ~GzipWriter() override {
        if (live_) deflateEnd(&z_);
    }
    CodecResult<void> init(int level) {
        std::memset(&z_, 0, sizeof z_);
        // zlib picks the container from this number: negative means raw deflate with no header or
        // checksum, 15 means a zlib wrapper, and adding 16 (31 in total) means a gzip wrapper. The
        // window is 32 KiB in all three cases.
        int bits = format_ == Format::Deflate ? -15 : format_ == Format::Zlib ? 15 : 15 + 16;
        int rc = deflateInit2(&z_, level, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) return std::unexpected(CodecError::io(fmt::format("zlib error {}", rc)));
        // Set before the header step, so that the destructor still releases the deflate state if
        // deflateSetHeader fails.
        live_ = true;
        if (format_ != Format::Gzip) return {};
        // No name, time 0, operating system 255; zlib sets the extra flags from the level.
        std::memset(&header_, 0, sizeof header_);
        header_.os = 255;
        header_.time = 0;
        // zlib keeps the pointer and reads the header only when output starts, which is why
        // header_ is a member and not a local variable. The call is valid only for a gzip stream,
        // hence the early return above.
        rc = deflateSetHeader(&z_, &header_);
        if (rc != Z_OK) return std::unexpected(CodecError::io(fmt::format("zlib error {}", rc)));
        return {};
    }
    CodecResult<void> write(const char* data, std::size_t n) override {
        return run(data, n, Z_NO_FLUSH);
    }
    CodecResult<void> finish() override {
        ZORVIK_TRY(run(nullptr, 0, Z_FINISH));
        return sink_.finish();
    }

private:
    CodecResult<void> run(const char* data, std::size_t n, int flush) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(n);
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            int rc = deflate(&z_, flush);
            // Z_BUF_ERROR is deliberately not treated as a failure: it only says that this call
            // could make no progress, which happens after the previous round filled the buffer
            // exactly.
            if (rc == Z_STREAM_ERROR) return std::unexpected(CodecError::io("zlib stream error"));
            std::size_t have = out_.size() - z_.avail_out;
            if (have) {
                ZORVIK_TRY(sink_.write(out_.data(), have));
            }
            // Finishing ends only at Z_STREAM_END. A plain write ends when the input is used up
            // and the buffer was not filled; a full buffer may mean more output is pending. If a
            // round yields exactly 262144 bytes, one more round runs, finds nothing and returns.
            if (flush == Z_FINISH) {
                if (rc == Z_STREAM_END) return {};
            } else if (z_.avail_in == 0 && z_.avail_out != 0) {
                return {};
            }
        }
    }
    ByteWriter& sink_;
    std::vector<char> out_;
    // zlib's internal state points back at this struct, so the writer must stay at one address
    // after init; open_encoder keeps it on the heap.
    z_stream z_{};
    gz_header header_{};
    Format format_;
    bool live_ = false;
};

class Bzip2Writer final : public ByteWriter {
public:
    explicit Bzip2Writer(ByteWriter& sink) : sink_(sink), out_(kOutputBuffer) {}
    ~Bzip2Writer() override {
        if (live_) BZ2_bzCompressEnd(&s_);
    }
    CodecResult<void> init(int block) {
        std::memset(&s_, 0, sizeof s_);
        // The block argument is the block size in units of 100,000 bytes, from 1 to 9, so the
        // caller's level sets memory use as well as ratio. The 0 silences diagnostics and 30 is
        // the library's default work factor.
        int rc = BZ2_bzCompressInit(&s_, block, 0, 30);
        if (rc != BZ_OK) return std::unexpected(CodecError::io(fmt::format("bzip2 error {}", rc)));
        live_ = true;
        return {};
    }
    CodecResult<void> write(const char* data, std::size_t n) override {
        while (n > 0) {
            // The library counts input in a 32-bit field, so larger writes are cut into pieces of
            // at most 1 GiB. A 2.5 GiB write becomes runs of 1, 1 and 0.5 GiB.
            std::size_t part = std::min<std::size_t>(n, 1u << 30);
            ZORVIK_TRY(run(data, part, BZ_RUN));
            data += part;
            n -= part;
        }
        return {};
    }
    CodecResult<void> finish() override {
        ZORVIK_TRY(run(nullptr, 0, BZ_FINISH));
        return sink_.finish();
    }

private:
    CodecResult<void> run(const char* data, std::size_t n, int action) {
        s_.next_in = const_cast<char*>(data);
        s_.avail_in = static_cast<unsigned>(n);
        for (;;) {
            s_.next_out = out_.data();
            s_.avail_out = static_cast<unsigned>(out_.size());
            int rc = BZ2_bzCompress(&s_, action);
            if (rc < 0) return std::unexpected(CodecError::io(fmt::format("bzip2 error {}", rc)));
            std::size_t have = out_.size() - s_.avail_out;
            if (have) {
                ZORVIK_TRY(sink_.write(out_.data(), have));
            }
            // With BZ_RUN it is enough that the input was taken; output still held by the library
            // comes out in a later call. BZ_FINISH has to repeat until BZ_STREAM_END, or the tail
            // of the stream would be lost.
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
    // No flag is needed here, because lzma_end does nothing to a stream that holds only its
    // initial value.
    ~XzWriter() override { lzma_end(&s_); }
    CodecResult<void> init(std::uint32_t preset, unsigned threads) {
        // Two or more threads try the parallel encoder first. If that cannot be set up, the stream
        // is reset and the single-threaded encoder takes over, so a failure here costs speed and
        // not the output. Zero or one thread goes straight to the latter.
        if (threads >= 2) {
            lzma_mt mt{};
            mt.flags = 0;
            mt.threads = threads;
            // Zero lets liblzma derive the block size from the preset. The zero timeout below
            // makes lzma_code wait for progress instead of returning early.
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
        if (rc != LZMA_OK) return std::unexpected(CodecError::io(fmt::format("xz error {}", static_cast<int>(rc))));
        return {};
    }
    CodecResult<void> write(const char* data, std::size_t n) override {
        return run(data, n, LZMA_RUN);
    }
    CodecResult<void> finish() override {
        ZORVIK_TRY(run(nullptr, 0, LZMA_FINISH));
        return sink_.finish();
    }

private:
    CodecResult<void> run(const char* data, std::size_t n, lzma_action action) {
        s_.next_in = reinterpret_cast<const uint8_t*>(data);
        s_.avail_in = n;
        for (;;) {
            s_.next_out = reinterpret_cast<uint8_t*>(out_.data());
            s_.avail_out = out_.size();
            lzma_ret rc = lzma_code(&s_, action);
            if (rc != LZMA_OK && rc != LZMA_STREAM_END) return std::unexpected(CodecError::io(fmt::format("xz error {}", static_cast<int>(rc))));
            std::size_t have = out_.size() - s_.avail_out;
            if (have) {
                ZORVIK_TRY(sink_.write(out_.data(), have));
            }
            // Same rule as in the bzip2 writer: LZMA_RUN may leave data inside the encoder, and
            // only LZMA_STREAM_END shows that the index and footer have been delivered.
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
    // The library's recommended size has room for at least one full compressed block.
    explicit ZstdWriter(ByteWriter& sink) : sink_(sink), out_(ZSTD_CStreamOutSize()) {}
    // Freeing a null context is allowed, so this also covers a failed or skipped init.
    ~ZstdWriter() override { ZSTD_freeCCtx(c_); }
    CodecResult<void> init(int level, unsigned threads) {
        c_ = ZSTD_createCCtx();
        if (!c_) return std::unexpected(CodecError{CodecError::Kind::NoMemory, "zstd: cannot create a compression context"});
        std::size_t rc = ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, level);
        if (ZSTD_isError(rc)) return std::unexpected(CodecError::io(fmt::format("zstd: {}", ZSTD_getErrorName(rc))));
        // A library without worker threads refuses this; one thread then does the work.
        (void)ZSTD_CCtx_setParameter(c_, ZSTD_c_nbWorkers, static_cast<int>(std::min(threads, 200u)));
        return {};
    }
    CodecResult<void> write(const char* data, std::size_t n) override {
        ZSTD_inBuffer in{data, n, 0};
        // One call may take only part of the input when the output buffer fills, so the loop
        // follows in.pos. An empty write does nothing.
        while (in.pos < in.size) {
            ZSTD_outBuffer out{out_.data(), out_.size(), 0};
            std::size_t rc = ZSTD_compressStream2(c_, &out, &in, ZSTD_e_continue);
            if (ZSTD_isError(rc)) return std::unexpected(CodecError::io(fmt::format("zstd: {}", ZSTD_getErrorName(rc))));
            if (out.pos) {
                ZORVIK_TRY(sink_.write(out_.data(), out.pos));
            }
        }
        return {};
    }
    CodecResult<void> finish() override {
        ZSTD_inBuffer in{nullptr, 0, 0};
        for (;;) {
            ZSTD_outBuffer out{out_.data(), out_.size(), 0};
            std::size_t rc = ZSTD_compressStream2(c_, &out, &in, ZSTD_e_end);
            if (ZSTD_isError(rc)) return std::unexpected(CodecError::io(fmt::format("zstd: {}", ZSTD_getErrorName(rc))));
            if (out.pos) {
                ZORVIK_TRY(sink_.write(out_.data(), out.pos));
            }
            // The return value is the number of bytes still to be flushed; zero means the frame is
            // complete, including its epilogue.
            if (rc == 0) break;
        }
        return sink_.finish();
    }

private:
    ByteWriter& sink_;
    std::vector<char> out_;
    ZSTD_CCtx* c_ = nullptr;
};

// Finds the smallest CPU quota that applies to this process, in whole processors, or nothing when
// no limit is found. Handles both cgroup versions; a missing file counts as no limit, so systems
// without cgroups simply yield nothing.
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
        // Lines have the form id:controllers:path. "0::/a/b" is the version 2 entry, with an empty
        // controller list, while "4:cpu,cpuacct:/a/b" is a version 1 entry.
        auto first = line.find(':');
        auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
        bool v1cpu = false;
        {
            // Names are compared whole, so "cpuset" or "cpuacct" alone does not count as the cpu
            // controller.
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
                    // The file holds a quota and a period in microseconds: "150000 100000" gives
                    // 1.5 processors, and "max 100000" means this level sets no limit.
                    if (quota != "max" && period > 0) consider(std::stod(quota) / period);
                }
            } else {
                // The version 1 controller may be mounted under either name; the first directory
                // that has both files is used.
                for (const char* dir : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
                    auto q = read_text(std::string(dir) + p + "/cpu.cfs_quota_us");
                    auto per = read_text(std::string(dir) + p + "/cpu.cfs_period_us");
                    if (q && per) {
                        double quota = std::atof(q->c_str());
                        double period = std::atof(per->c_str());
                        // Version 1 writes -1 for no limit, which the positive check leaves out.
                        if (quota > 0 && period > 0) consider(quota / period);
                        break;
                    }
                }
            }
            // Tested after the files are read, so the root itself is also examined. "/a/b" is
            // followed by "/a" and then "/".
            if (p.empty() || p == "/") break;
            auto slash = p.rfind('/');
            p = slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
        }
    }
    if (!best) return std::nullopt;
    // Fractions are rounded down but never below one: 2.5 gives 2 and 0.5 gives 1.
    return std::max(1u, static_cast<unsigned>(*best));
}

}  // namespace

// Returns a writer that is already initialised. It keeps a reference to the sink, so the sink must
// outlive it. The level is handed over unchanged, and its valid range depends on the chosen
// library.
CodecResult<std::unique_ptr<ByteWriter>> open_encoder(Format format, const EncoderOptions& settings, ByteWriter& sink) {
    switch (format) {
        case Format::Deflate:
        case Format::Zlib:
        case Format::Gzip: {
            auto w = std::make_unique<GzipWriter>(sink, format);
            ZORVIK_TRY(w->init(settings.level));
            return w;
        }
        case Format::Bzip2: {
            auto w = std::make_unique<Bzip2Writer>(sink);
            ZORVIK_TRY(w->init(settings.level));
            return w;
        }
        case Format::Xz: {
            auto w = std::make_unique<XzWriter>(sink);
            ZORVIK_TRY(w->init(static_cast<std::uint32_t>(settings.level), settings.threads));
            return w;
        }
        case Format::Zstd: {
            auto w = std::make_unique<ZstdWriter>(sink);
            ZORVIK_TRY(w->init(settings.level, settings.threads));
            return w;
        }
        case Format::Lzma1: break;
    }
    return std::unexpected(CodecError{CodecError::Kind::Unsupported, "this compression is not written"});
}

std::unique_ptr<ByteWriter> pass_through(ByteWriter& sink) { return std::make_unique<PassWriter>(sink); }

// Takes the least of the cap, the usable processors and the quota, but at least 1. With a cap of
// 8, 16 processors and a quota of 2.5, the result is 2; a cap of 0 gives 1.
unsigned available_threads(std::uint64_t cap) {
    unsigned count = base::usable_processors();
    if (auto quota = cgroup_quota_cpus()) count = std::min(count, *quota);
    // The comparison is done in 64 bits, so a very large cap is not cut down before it is
    // compared; the result fits in unsigned because count does.
    return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(cap, count)));
}

}  // namespace zorvik::codec
