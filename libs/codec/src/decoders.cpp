/*
 * Decompresses deflate, zlib, gzip, bzip2, xz, raw LZMA1 and zstd as a stream that the caller
 * pulls. Both open functions go through make, which builds the reader for the format with its
 * source and start offsets. A reader's read() takes buffered input, runs the library's decoder
 * over it and counts the bytes on both sides. Except for raw LZMA1, it offers restart points to
 * its RestartPolicy where decoding can begin again. The offsets are positions in the whole data,
 * so a resumed reader carries on the count.
 */
#include "zorvik/codec/decoders.hpp"

#include "codec_errors.hpp"
#include "restart_policy.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "zorvik/base/try.hpp"

namespace zorvik::codec {

using detail::memory_limit_error;
using detail::RestartPolicy;

namespace {

constexpr std::size_t kInputBuffer = 128uz * 1024;

// Input buffering shared by the decoders, counting the bytes taken.
class InputBuffer {
public:
    explicit InputBuffer(std::unique_ptr<ByteReader> src, std::uint64_t start)
        : src_(std::move(src)), buf_(kInputBuffer), base_(start) {}
    // Refills when empty; false at the end of the source.
    CodecResult<bool> fill() {
        // Any unread byte is enough to return true; a caller that needs a fixed count uses
        // ensure() instead.
        if (pos_ < len_) return true;
        if (eof_) return false;
        // The used-up bytes move from pos_ into base_, so offset() stays the same across a refill:
        // 0 + 131072 becomes 131072 + 0.
        base_ += len_;
        pos_ = len_ = 0;
        ZORVIK_TRY_ASSIGN(auto got, src_->read(buf_.data(), buf_.size()));
        len_ = got;
        if (len_ == 0) eof_ = true;
        return len_ > 0;
    }
    // Makes at least k bytes readable unless the source ends first.
    CodecResult<void> ensure(std::size_t k) {
        // k must fit into the buffer, or a full buffer would ask the source for 0 bytes and take
        // the answer for its end. A source that ends early is no error here, so callers check
        // size() afterwards. The unread bytes move to the front, so pointers taken from data()
        // before the call are stale.
        while (size() < k && !eof_) {
            std::memmove(buf_.data(), buf_.data() + pos_, size());
            base_ += pos_;
            len_ -= pos_;
            pos_ = 0;
            ZORVIK_TRY_ASSIGN(auto got, src_->read(buf_.data() + len_, buf_.size() - len_));
            if (got == 0) eof_ = true;
            len_ += got;
        }
        return {};
    }
    char* data() { return buf_.data() + pos_; }
    std::size_t size() const { return len_ - pos_; }
    void consume(std::size_t n) { pos_ += n; }
    // Bytes of the source taken so far (the start offset included).
    std::uint64_t offset() const { return base_ + pos_; }

private:
    std::unique_ptr<ByteReader> src_;
    std::vector<char> buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    // Offset in the source of the first byte of buf_.
    std::uint64_t base_;
    bool eof_ = false;
};

// Deflate in its three wrappings. In gzip form every member is read; from a
// window checkpoint the member it lies in is read as raw deflate, its trailer
// skipped, and the members after it as gzip again.
class InflateReader final : public ByteReader {
public:
    InflateReader(std::unique_ptr<ByteReader> src, Format format, const DecoderOptions& o, std::uint64_t in_start,
                  std::uint64_t out_start)
        : in_(std::move(src), in_start), format_(format), concatenated_(o.concatenated), policy_(o, in_start),
          out_total_(out_start) {}
    ~InflateReader() override {
        if (live_) inflateEnd(&z_);
    }
    CodecResult<void> init(const RestartPoint* point) {
        std::memset(&z_, 0, sizeof z_);
        // A window checkpoint lies between deflate blocks, past any gzip or zlib header, so
        // decoding from it is raw whatever the format.
        bool raw = format_ == Format::Deflate || (point && !point->fresh);
        // The wrapper is chosen by the window bits: negative for raw deflate, 15 for zlib, 16 more
        // for gzip. 15 itself stands for a 32 KiB window, the largest deflate has.
        int rc = inflateInit2(&z_, raw ? -15 : format_ == Format::Zlib ? 15 : 15 + 16);
        if (rc == Z_MEM_ERROR) return std::unexpected(CodecError{CodecError::Kind::NoMemory, "zlib: out of memory"});
        if (rc != Z_OK) return std::unexpected(CodecError::invalid(fmt::format("zlib error {}", rc)));
        // Set only once inflateInit2 has worked, since the destructor ends the stream by this
        // flag.
        live_ = true;
        raw_member_ = format_ == Format::Gzip && raw;
        if (point && !point->fresh) {
            // The next block starts inside a byte. That byte is taken by hand and its unread high
            // bits are put before the rest of the input: with bits = 3 and the byte 0xB4, 0xB4 >>
            // 5 = 5 goes in as three bits.
            if (point->bits) {
                ZORVIK_TRY(in_.ensure(1));
                if (in_.size() < 1) return std::unexpected(CodecError::invalid("unexpected end of deflate data"));
                int byte = static_cast<unsigned char>(*in_.data());
                in_.consume(1);
                inflatePrime(&z_, point->bits, byte >> (8 - point->bits));
            }
            // Matches after the checkpoint can reach back 32 KiB, into output this reader did not
            // make, so the saved window has to be in place before the first inflate call.
            std::string window(32768, '\0');
            uLongf len = window.size();
            if (uncompress(reinterpret_cast<Bytef*>(window.data()), &len,
                           reinterpret_cast<const Bytef*>(point->window.data()), point->window.size()) != Z_OK) {
                return std::unexpected(CodecError::invalid("damaged restart point"));
            }
            inflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(window.data()), static_cast<uInt>(len));
        }
        return {};
    }

    CodecResult<std::size_t> read(char* buf, std::size_t n) override {
        if (done_ || n == 0) return 0;
        // zlib counts in 32-bit uInt, so one call handles at most 1 GiB. A larger request gets a
        // short result, which does not mean the end of the data.
        std::size_t want = std::min<std::size_t>(n, 1u << 30);
        z_.next_out = reinterpret_cast<Bytef*>(buf);
        z_.avail_out = static_cast<uInt>(want);
        // An error inside this loop discards the count of bytes already written to buf, so the
        // caller gets the error alone and not the data before it.
        while (z_.avail_out > 0) {
            if (member_ended_) {
                ZORVIK_TRY(next_member());
                if (done_) break;
            }
            if (in_.size() == 0) {
                ZORVIK_TRY_ASSIGN(auto more, in_.fill());
                if (!more) {
                    // A source without any byte reads as empty output. After the first inflate
                    // call, running dry inside a member means the data was cut.
                    if (!started_) {
                        done_ = true;
                        break;
                    }
                    return std::unexpected(CodecError::invalid(fmt::format("unexpected end of {} data", name())));
                }
            }
            z_.next_in = reinterpret_cast<Bytef*>(in_.data());
            z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_.size(), 1u << 30));
            std::size_t before_in = z_.avail_in;
            std::size_t before_out = z_.avail_out;
            // Z_BLOCK makes inflate return at block boundaries, the places where a checkpoint can
            // be taken. When no points are wanted, Z_NO_FLUSH avoids those extra returns.
            int rc = inflate(&z_, policy_.active() ? Z_BLOCK : Z_NO_FLUSH);
            in_.consume(before_in - z_.avail_in);
            out_total_ += before_out - z_.avail_out;
            started_ = true;
            if (rc == Z_STREAM_END) {
                // The next member is looked for only when more output is wanted: if buf is full
                // right here, the flag stays set and the following read() goes on from it.
                member_ended_ = true;
                continue;
            }
            // With the input used up, Z_BUF_ERROR only says that inflate could not go on, so the
            // loop refills. It is not a fault in the data.
            if (rc == Z_BUF_ERROR && z_.avail_in == 0) continue;
            if (rc == Z_MEM_ERROR) return std::unexpected(CodecError{CodecError::Kind::NoMemory, "zlib: out of memory"});
            if (rc != Z_OK) {
                return std::unexpected(
                    CodecError::invalid(fmt::format("corrupt {} data: {}", name(), z_.msg ? z_.msg : "data error")));
            }
            // At the end of a block that is not the last one: maybe a checkpoint.
            if (policy_.active() && (z_.data_type & 128) && !(z_.data_type & 64)) checkpoint();
        }
        return want - z_.avail_out;
    }

private:
    const char* name() const { return format_ == Format::Gzip ? "gzip" : format_ == Format::Zlib ? "zlib" : "deflate"; }

    // Saves the state between two blocks as a RestartPoint. Any failure here just means no point
    // is noted; the decoding itself goes on untouched.
    void checkpoint() {
        std::uint64_t in_off = in_.offset();
        std::uint8_t bits = static_cast<std::uint8_t>(z_.data_type & 7);
        // Asks first with a guessed size of 16 KiB, so that the window is copied and compressed
        // only when a point may be due. The second call below asks again with the real size.
        if (!policy_.due(in_off, 16uz * 1024)) return;
        std::string window(32768, '\0');
        uInt len = 0;
        if (inflateGetDictionary(&z_, reinterpret_cast<Bytef*>(window.data()), &len) != Z_OK) return;
        uLongf packed_len = compressBound(len);
        std::string packed(packed_len, '\0');
        if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_len, reinterpret_cast<const Bytef*>(window.data()),
                      len, 1) != Z_OK) {
            return;
        }
        packed.resize(packed_len);
        // restart_point_bytes counts the capacity of the window, so spare room left from
        // compressBound would be charged to the point.
        packed.shrink_to_fit();
        if (!policy_.due(in_off, packed.size())) return;
        RestartPoint p;
        // inflate has already taken the byte that holds the unread bits, so the point steps back
        // onto it: at offset 1000 with 3 bits left it stores 999 and 3, and init() reads that byte
        // again.
        p.input_offset = in_off - (bits ? 1 : 0);
        p.bits = bits;
        p.output_offset = out_total_;
        p.fresh = false;
        p.window = std::move(packed);
        policy_.take(std::move(p));
    }

    CodecResult<void> next_member() {
        // In raw mode inflate stops before the trailer, which would then be taken for the next
        // member. Its CRC covers the whole member, of which only the part after the checkpoint was
        // decoded here.
        if (raw_member_) {
            // The trailer of the member read as raw deflate: CRC-32 and size.
            ZORVIK_TRY(in_.ensure(8));
            if (in_.size() < 8) return std::unexpected(CodecError::invalid("unexpected end of gzip data"));
            in_.consume(8);
        }
        if (format_ != Format::Gzip || !concatenated_) {
            done_ = true;
            return {};
        }
        // Another member follows only when the next bytes are a gzip magic.
        ZORVIK_TRY(in_.ensure(2));
        auto* p = reinterpret_cast<const unsigned char*>(in_.data());
        // Anything else after a member, even a single byte, ends the output quietly and is not
        // reported as an error.
        if (in_.size() < 2 || p[0] != 0x1f || p[1] != 0x8b) {
            done_ = true;
            return {};
        }
        // After a checkpoint the stream is still in raw mode and has to change to gzip for the
        // following members; otherwise a plain reset keeps the mode. Neither touches next_out or
        // avail_out, so read() goes on filling the same buffer.
        if (raw_member_) {
            inflateReset2(&z_, 15 + 16);
            raw_member_ = false;
        } else {
            inflateReset(&z_);
        }
        member_ended_ = false;
        // A member needs nothing from the output before it, so the point stays fresh and costs
        // only the struct itself.
        if (policy_.due(in_.offset(), sizeof(RestartPoint))) {
            RestartPoint pt;
            pt.input_offset = in_.offset();
            pt.output_offset = out_total_;
            policy_.take(std::move(pt));
        }
        return {};
    }

    InputBuffer in_;
    Format format_;
    bool concatenated_;
    RestartPolicy policy_;
    // Position in the whole decompressed data, which starts at the point's output_offset after a
    // restart.
    std::uint64_t out_total_;
    // zlib's state points back to this struct, so the reader must not move in memory after init();
    // make() holds it through a unique_ptr.
    z_stream z_{};
    bool live_ = false;
    bool raw_member_ = false;
    bool started_ = false;
    bool member_ended_ = false;
    bool done_ = false;
};

CodecError bz_error(int rc) {
    switch (rc) {
        case BZ_DATA_ERROR: return CodecError::invalid("corrupt bzip2 data: data error");
        case BZ_DATA_ERROR_MAGIC: return CodecError::invalid("corrupt bzip2 data: not bzip2 data");
        case BZ_MEM_ERROR: return {CodecError::Kind::NoMemory, "bzip2: out of memory"};
        default: return CodecError::invalid(fmt::format("bzip2 error {}", rc));
    }
}

// Reads bzip2 streams one after the other. The start of each stream after the first can become a
// restart point; blocks inside a stream are not offered, so a file with one stream gives no
// points.
class Bzip2Reader final : public ByteReader {
public:
    Bzip2Reader(std::unique_ptr<ByteReader> src, const DecoderOptions& o, std::uint64_t in_start, std::uint64_t out_start)
        : in_(std::move(src), in_start), concatenated_(o.concatenated), policy_(o, in_start), out_total_(out_start) {}
    ~Bzip2Reader() override {
        if (live_) BZ2_bzDecompressEnd(&s_);
    }
    CodecResult<void> init() {
        std::memset(&s_, 0, sizeof s_);
        int rc = BZ2_bzDecompressInit(&s_, 0, 0);
        if (rc != BZ_OK) return std::unexpected(bz_error(rc));
        live_ = true;
        return {};
    }
    CodecResult<std::size_t> read(char* buf, std::size_t n) override {
        if (done_ || n == 0) return 0;
        std::size_t want = std::min<std::size_t>(n, 1u << 30);
        s_.next_out = buf;
        s_.avail_out = static_cast<unsigned>(want);
        while (s_.avail_out > 0) {
            if (stream_ended_) {
                ZORVIK_TRY(in_.ensure(3));
                // As with gzip, bytes after a stream that do not start another one end the output
                // without an error.
                if (!concatenated_ || in_.size() < 3 || std::memcmp(in_.data(), "BZh", 3) != 0) {
                    done_ = true;
                    break;
                }
                // bzip2 has no reset call, so the decoder is ended and set up again. live_ is
                // cleared in between, so that the destructor does not end it twice if init()
                // fails.
                BZ2_bzDecompressEnd(&s_);
                live_ = false;
                // init() zeroes the whole struct, the place in the caller's buffer included, so
                // both values are kept and put back. Without that the rest of this read would have
                // nowhere to go.
                char* out = s_.next_out;
                unsigned avail = s_.avail_out;
                ZORVIK_TRY(init());
                s_.next_out = out;
                s_.avail_out = avail;
                stream_ended_ = false;
                if (policy_.due(in_.offset(), sizeof(RestartPoint))) {
                    RestartPoint p;
                    p.input_offset = in_.offset();
                    p.output_offset = out_total_;
                    policy_.take(std::move(p));
                }
            }
            if (in_.size() == 0) {
                ZORVIK_TRY_ASSIGN(auto more, in_.fill());
                if (!more) {
                    // Only a source that is empty from the start may end here; a stream that has
                    // begun must reach BZ_STREAM_END.
                    if (!started_) {
                        done_ = true;
                        break;
                    }
                    return std::unexpected(CodecError::invalid("unexpected end of bzip2 data"));
                }
            }
            s_.next_in = in_.data();
            s_.avail_in = static_cast<unsigned>(std::min<std::size_t>(in_.size(), 1u << 30));
            unsigned before_in = s_.avail_in;
            unsigned before_out = s_.avail_out;
            int rc = BZ2_bzDecompress(&s_);
            in_.consume(before_in - s_.avail_in);
            out_total_ += before_out - s_.avail_out;
            started_ = true;
            if (rc == BZ_STREAM_END) {
                stream_ended_ = true;
                continue;
            }
            if (rc != BZ_OK) return std::unexpected(bz_error(rc));
        }
        return want - s_.avail_out;
    }

private:
    InputBuffer in_;
    bool concatenated_;
    RestartPolicy policy_;
    std::uint64_t out_total_;
    bz_stream s_{};
    bool live_ = false;
    bool started_ = false;
    bool stream_ended_ = false;
    bool done_ = false;
};

// Shared by the raw LZMA1 and the xz reader, with the format's name in `what`. It is meant for
// failures: LZMA_OK would come out as an error with a number.
CodecError lzma_error(lzma_ret rc, const char* what) {
    switch (rc) {
        case LZMA_MEM_ERROR: return {CodecError::Kind::NoMemory, fmt::format("{}: out of memory", what)};
        case LZMA_FORMAT_ERROR: return CodecError::invalid(fmt::format("corrupt {} data: not {} data", what, what));
        case LZMA_OPTIONS_ERROR:
            return {CodecError::Kind::Unsupported, fmt::format("{}: unsupported options", what)};
        case LZMA_DATA_ERROR: return CodecError::invalid(fmt::format("corrupt {} data: data error", what));
        case LZMA_BUF_ERROR: return CodecError::invalid(fmt::format("unexpected end of {} data", what));
        case LZMA_UNSUPPORTED_CHECK:
            return {CodecError::Kind::Unsupported, fmt::format("{}: unsupported integrity check", what)};
        default: return CodecError::invalid(fmt::format("{} error {}", what, static_cast<int>(rc)));
    }
}

// Raw LZMA1, its dictionary checked against the memory limit before it is made.
class LzmaReader final : public ByteReader {
public:
    LzmaReader(std::unique_ptr<ByteReader> src, const DecoderOptions& o, std::uint64_t in_start, std::uint64_t out_start)
        : in_(std::move(src), in_start), opts_(o), policy_(o, in_start), out_total_(out_start) {}
    ~LzmaReader() override { lzma_end(&s_); }

    CodecResult<void> init() {
        lzma_filter filters[2];
        filters[0].id = LZMA_FILTER_LZMA1EXT;
        filters[0].options = nullptr;
        // The filter list has no count; this id marks its end for liblzma.
        filters[1].id = LZMA_VLI_UNKNOWN;
        filters[1].options = nullptr;
        // Allocates the options with malloc, as no allocator is given, so each way out below has
        // to free lz.
        if (lzma_properties_decode(&filters[0], nullptr, opts_.lzma_properties.data(), 5) != LZMA_OK) {
            return std::unexpected(CodecError::invalid("invalid lzma data: bad properties"));
        }
        auto* lz = static_cast<lzma_options_lzma*>(filters[0].options);
        // UINT64_MAX is liblzma's answer for a filter chain it cannot use. No real need is known
        // then, so the message gives the dictionary size instead.
        std::uint64_t need = lzma_raw_decoder_memusage(filters);
        if (need == UINT64_MAX || need > opts_.memory_limit) {
            std::uint64_t dict = lz->dict_size;
            free(lz);
            return std::unexpected(memory_limit_error("lzma", need == UINT64_MAX ? dict : need, opts_.memory_limit));
        }
        // With no size given, only an end marker can tell where the data ends, so it is allowed
        // then even if lzma_end_marker is off.
        lz->ext_flags = opts_.lzma_end_marker || !opts_.lzma_size ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
        // UINT64_MAX means an unknown size to liblzma. The value is passed in two 32-bit halves: 5
        // GiB becomes high 1 and low 0x40000000.
        std::uint64_t size = opts_.lzma_size.value_or(UINT64_MAX);
        lz->ext_size_low = static_cast<std::uint32_t>(size);
        lz->ext_size_high = static_cast<std::uint32_t>(size >> 32);
        lzma_ret rc = lzma_raw_decoder(&s_, filters);
        free(lz);
        if (rc != LZMA_OK) return std::unexpected(lzma_error(rc, "lzma"));
        return {};
    }

    CodecResult<std::size_t> read(char* buf, std::size_t n) override {
        if (done_ || n == 0) return 0;
        s_.next_out = reinterpret_cast<uint8_t*>(buf);
        s_.avail_out = n;
        while (s_.avail_out > 0) {
            if (stream_ended_) {
                ZORVIK_TRY(next_stream());
                if (done_) break;
            }
            lzma_action action = LZMA_RUN;
            if (in_.size() == 0) {
                ZORVIK_TRY_ASSIGN(auto more, in_.fill());
                if (!more) {
                    // liblzma may still hold output after the last input byte, so the loop keeps
                    // calling it with LZMA_FINISH until it reports the end or gives nothing more.
                    action = LZMA_FINISH;
                }
            }
            s_.next_in = reinterpret_cast<const uint8_t*>(in_.data());
            s_.avail_in = in_.size();
            std::size_t before_in = s_.avail_in;
            std::size_t before_out = s_.avail_out;
            lzma_ret rc = lzma_code(&s_, action);
            in_.consume(before_in - s_.avail_in);
            out_total_ += before_out - s_.avail_out;
            started_ = true;
            if (rc == LZMA_STREAM_END) {
                stream_ended_ = true;
                continue;
            }
            if (rc != LZMA_OK) return std::unexpected(lzma_error(rc, "lzma"));
            // No input is left and nothing came out, so another round could not help: the data was
            // cut, and without this return the loop might turn in place.
            if (action == LZMA_FINISH && before_out == s_.avail_out) {
                return std::unexpected(lzma_error(LZMA_BUF_ERROR, "lzma"));
            }
        }
        return n - s_.avail_out;
    }

private:
    // Raw LZMA1 has no header by which a further stream could be known, so the first end is the
    // end of the output.
    CodecResult<void> next_stream() {
        done_ = true;
        return {};
    }

    InputBuffer in_;
    DecoderOptions opts_;
    RestartPolicy policy_;
    std::uint64_t out_total_;
    lzma_stream s_ = LZMA_STREAM_INIT;
    bool started_ = false;
    bool stream_ended_ = false;
    bool done_ = false;
};

// Xz read block by block, so that every block start can be a restart point:
// the stream header, each block through the block decoder (which checks the
// block's sizes and integrity check), the index and footer, stream padding,
// and the streams that follow.
class XzReader final : public ByteReader {
public:
    XzReader(std::unique_ptr<ByteReader> src, const DecoderOptions& o, std::uint64_t in_start, std::uint64_t out_start)
        : in_(std::move(src), in_start), opts_(o), policy_(o, in_start), out_total_(out_start) {}
    ~XzReader() override { lzma_end(&s_); }

    // At a block of a stream with this check, or at a stream header.
    void start_at(std::optional<lzma_check> check) {
        if (check) {
            check_ = *check;
            state_ = State::BlockOrIndex;
            streams_ = 1;  // inside a stream: what follows its end is a further stream or padding
        }
    }

    CodecResult<std::size_t> read(char* buf, std::size_t n) override {
        std::size_t done = 0;
        // Each step either moves to another state, adds output or returns an error. A block step
        // may give 0 bytes without being the end, so the loop goes on until n bytes are there or
        // the state is Done.
        while (done < n && state_ != State::Done) {
            switch (state_) {
                case State::StreamHeader:
                    ZORVIK_TRY(stream_header());
                    break;
                case State::BlockOrIndex:
                    ZORVIK_TRY(block_or_index());
                    break;
                case State::InBlock: {
                    ZORVIK_TRY_ASSIGN(auto r, block_data(buf + done, n - done));
                    done += r;
                    break;
                }
                case State::Done: break;
            }
        }
        return done;
    }

private:
    enum class State { StreamHeader, BlockOrIndex, InBlock, Done };

    CodecError cut() const { return CodecError::invalid("unexpected end of xz data"); }

    CodecResult<unsigned char> byte() {
        ZORVIK_TRY(in_.ensure(1));
        if (in_.size() < 1) return std::unexpected(cut());
        auto b = static_cast<unsigned char>(*in_.data());
        in_.consume(1);
        return b;
    }

    // Seven bits a byte, lowest first, with the high bit set while more follow: 0x96 0x01 gives 22
    // + (1 << 7) = 150. Nine bytes are the most the format allows, so a value stays below 2^63.
    CodecResult<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (int i = 0; i < 9; ++i) {
            ZORVIK_TRY_ASSIGN(auto b, byte());
            v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
            if (!(b & 0x80)) return v;
        }
        return std::unexpected(CodecError::invalid("corrupt xz data: bad index"));
    }

    CodecResult<void> stream_header() {
        ZORVIK_TRY(in_.ensure(12));
        if (in_.size() == 0) {  // the end (or no data at all)
            state_ = State::Done;
            return {};
        }
        // Before the first stream a short piece means the data is not xz at all; after one it is
        // taken for a cut header.
        if (in_.size() < 12) return std::unexpected(streams_ ? cut() : CodecError::invalid("corrupt xz data: not xz data"));
        lzma_stream_flags flags;
        lzma_ret rc = lzma_stream_header_decode(&flags, reinterpret_cast<const uint8_t*>(in_.data()));
        if (rc != LZMA_OK) {
            if (streams_ > 0) return std::unexpected(CodecError::invalid("corrupt xz data: garbage after the end of a stream"));
            return std::unexpected(lzma_error(rc, "xz"));
        }
        // Only further streams are offered here, before the header is consumed, so that the point
        // lies on the header and a resumed reader starts in the StreamHeader state.
        if (streams_ > 0 && policy_.due(in_.offset(), sizeof(RestartPoint))) {
            RestartPoint p;
            p.input_offset = in_.offset();
            p.output_offset = out_total_;
            policy_.take(std::move(p));
        }
        in_.consume(12);
        check_ = flags.check;
        ++streams_;
        state_ = State::BlockOrIndex;
        return {};
    }

    CodecResult<void> block_or_index() {
        ZORVIK_TRY(in_.ensure(1));
        if (in_.size() < 1) return std::unexpected(cut());
        auto first = static_cast<std::uint8_t>(*in_.data());
        // A block header starts with its size, which is not 0; a zero byte marks the index, after
        // which the stream has no more blocks.
        if (first == 0) return skip_index();
        std::uint64_t block_at = in_.offset();
        // The decoder keeps a pointer to the block record while it runs.
        lzma_filter* filters = filters_;
        block_ = lzma_block{};
        lzma_block& block = block_;
        block.version = 1;
        block.check = check_;
        block.filters = filters;
        // The size is (first + 1) * 4 bytes, so a first byte of 2 means 12. The largest is 1024,
        // well within what ensure() can hold.
        block.header_size = lzma_block_header_size_decode(first);
        ZORVIK_TRY(in_.ensure(block.header_size));
        if (in_.size() < block.header_size) return std::unexpected(cut());
        lzma_ret rc = lzma_block_header_decode(&block, nullptr, reinterpret_cast<const uint8_t*>(in_.data()));
        if (rc != LZMA_OK) return std::unexpected(lzma_error(rc, "xz"));
        // The need follows from the filters in the header, so a block that asks for too much is
        // refused before its decoder allocates a dictionary.
        std::uint64_t need = lzma_raw_decoder_memusage(filters);
        if (need == UINT64_MAX || need > opts_.memory_limit) {
            lzma_filters_free(filters, nullptr);
            return std::unexpected(memory_limit_error("xz", need, opts_.memory_limit));
        }
        rc = lzma_block_decoder(&s_, &block);
        // lzma_block_header_decode allocated the filter options. They are freed as soon as the
        // decoder is set up, before rc is looked at, so failure and success both release them.
        lzma_filters_free(filters, nullptr);
        if (rc != LZMA_OK) return std::unexpected(lzma_error(rc, "xz"));
        // block_at was taken before the header, which the resumed reader has to parse again.
        if (policy_.due(block_at, sizeof(RestartPoint))) {
            RestartPoint p;
            p.input_offset = block_at;
            p.output_offset = out_total_;
            // A block can be decoded without the output before it, but not without the check type,
            // which stands only in the stream header. The point therefore carries it, and make()
            // passes it to start_at().
            p.fresh = false;
            p.xz_check = static_cast<std::int8_t>(check_);
            policy_.take(std::move(p));
        }
        in_.consume(block.header_size);
        state_ = State::InBlock;
        return {};
    }

    CodecResult<std::size_t> block_data(char* buf, std::size_t n) {
        // The result is not needed: at the end of the source the decoder is called with no input,
        // as it may still have output to give.
        ZORVIK_TRY(in_.fill());
        s_.next_in = reinterpret_cast<const uint8_t*>(in_.data());
        s_.avail_in = in_.size();
        s_.next_out = reinterpret_cast<uint8_t*>(buf);
        s_.avail_out = n;
        std::size_t before_in = s_.avail_in;
        lzma_ret rc = lzma_code(&s_, LZMA_RUN);
        in_.consume(before_in - s_.avail_in);
        std::size_t produced = n - s_.avail_out;
        out_total_ += produced;
        if (rc == LZMA_STREAM_END) {
            // The block's padding and check have been consumed by the decoder, so the next byte is
            // another block header or the index.
            state_ = State::BlockOrIndex;
            return produced;
        }
        if (rc != LZMA_OK) return std::unexpected(lzma_error(rc, "xz"));
        // Nothing went in and nothing came out before the end of the block, so the source was cut.
        // Zero output alone is normal while the decoder takes in input.
        if (produced == 0 && before_in == 0) return std::unexpected(cut());
        return produced;
    }

    // The index (its records are not compared with the blocks read) and the
    // footer, then stream padding.
    CodecResult<void> skip_index() {
        std::uint64_t start = in_.offset();
        in_.consume(1);
        ZORVIK_TRY_ASSIGN(auto count, varint());
        // Each record is two numbers, the block's unpadded and its uncompressed size. count is
        // below 2^63, so doubling it cannot overflow, and a count far too large ends with an error
        // when the source runs out.
        for (std::uint64_t i = 0; i < count * 2; ++i) {
            ZORVIK_TRY(varint());
        }
        // The index is padded to a multiple of four bytes, counted from its zero byte: 7 bytes so
        // far take one more.
        while ((in_.offset() - start) % 4 != 0) {
            ZORVIK_TRY(byte());
        }
        ZORVIK_TRY(in_.ensure(16));
        if (in_.size() < 16) return std::unexpected(cut());
        // The 4 bytes of CRC-32 come first, then the 12 of the footer, whose magic "YZ" is its
        // last two: 4 + 10 = 14.
        if (std::memcmp(in_.data() + 14, "YZ", 2) != 0) return std::unexpected(CodecError::invalid("corrupt xz data: bad footer"));
        in_.consume(16);  // the index's CRC-32 and the footer
        if (!opts_.concatenated) {
            state_ = State::Done;
            return {};
        }
        for (;;) {
            ZORVIK_TRY(in_.ensure(4));
            // Padding comes in groups of four zero bytes. Whatever is left goes to
            // stream_header(), which takes no bytes as the end and otherwise wants a valid header.
            if (in_.size() < 4 || std::memcmp(in_.data(), "\0\0\0\0", 4) != 0) break;
            in_.consume(4);
        }
        state_ = State::StreamHeader;
        return {};
    }

    InputBuffer in_;
    DecoderOptions opts_;
    RestartPolicy policy_;
    std::uint64_t out_total_;
    lzma_stream s_ = LZMA_STREAM_INIT;
    // Check type of the current stream, which its blocks do not repeat; start_at() sets it when
    // the header was not read.
    lzma_check check_ = LZMA_CHECK_NONE;
    lzma_block block_{};
    lzma_filter filters_[LZMA_FILTERS_MAX + 1]{};
    State state_ = State::StreamHeader;
    // Above 0 once inside or past a stream; it selects the error texts and lets further streams be
    // restart points.
    std::uint64_t streams_ = 0;
};

// Reads zstd frames one after the other, whatever `concatenated` says. frame_done_ tells whether
// the input stands between frames: the source may end only there, and only there can a restart
// point be noted.
class ZstdReader final : public ByteReader {
public:
    ZstdReader(std::unique_ptr<ByteReader> src, const DecoderOptions& o, std::uint64_t in_start, std::uint64_t out_start)
        : src_(std::move(src)), buf_(ZSTD_DStreamInSize()), limit_(o.memory_limit), policy_(o, in_start),
          in_base_(in_start), out_total_(out_start) {}
    ~ZstdReader() override { ZSTD_freeDCtx(d_); }
    CodecResult<void> init() {
        d_ = ZSTD_createDCtx();
        if (!d_) return std::unexpected(CodecError{CodecError::Kind::NoMemory, "zstd: cannot create a decompression context"});
        // The window a frame may ask for: the largest power of two within the limit.
        int log = std::bit_width(std::max<std::uint64_t>(limit_, 1u << ZSTD_WINDOWLOG_MIN)) - 1;
        log = std::clamp(log, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
        ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, log);
        return {};
    }
    CodecResult<std::size_t> read(char* buf, std::size_t n) override {
        if (done_ || n == 0) return 0;
        ZSTD_outBuffer out{buf, n, 0};
        while (out.pos < out.size) {
            if (in_.pos == in_.size) {
                if (eof_) {
                    if (frame_done_) {
                        done_ = true;
                        break;
                    }
                    // The last frame may still hold output; anything else is a cut stream.
                    std::size_t before = out.pos;
                    // A former call may have filled the output buffer before zstd had handed over
                    // everything, so it is asked again without input. If nothing comes out and the
                    // frame is still open, the data was cut.
                    ZSTD_inBuffer empty{buf_.data(), 0, 0};
                    std::size_t rc = ZSTD_decompressStream(d_, &out, &empty);
                    if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc));
                    out_total_ += out.pos - before;
                    frame_done_ = rc == 0;
                    if (!frame_done_ && out.pos == before) {
                        return std::unexpected(CodecError::invalid("unexpected end of zstd data"));
                    }
                    continue;
                }
                // The finished buffer is added before the next one is read, so in_base_ + in_.pos
                // stays the offset of the next byte. After the end in_ is empty and adds nothing.
                in_base_ += in_.size;
                ZORVIK_TRY_ASSIGN(auto got, src_->read(buf_.data(), buf_.size()));
                if (got == 0) {
                    eof_ = true;
                    in_ = ZSTD_inBuffer{buf_.data(), 0, 0};
                    continue;
                }
                in_ = ZSTD_inBuffer{buf_.data(), got, 0};
            }
            // zstd stops at the end of a frame even with input left, so with frame_done_ set the
            // next byte is where a new frame starts.
            if (frame_done_ && policy_.due(in_base_ + in_.pos, sizeof(RestartPoint))) {
                RestartPoint p;
                p.input_offset = in_base_ + in_.pos;
                p.output_offset = out_total_;
                policy_.take(std::move(p));
            }
            std::size_t before = out.pos;
            std::size_t rc = ZSTD_decompressStream(d_, &out, &in_);
            if (ZSTD_isError(rc)) return std::unexpected(zstd_error(rc));
            out_total_ += out.pos - before;
            // 0 means the frame is decoded and its output fully handed over; any other value
            // leaves it open.
            frame_done_ = rc == 0;
        }
        return out.pos;
    }

private:
    CodecError zstd_error(std::size_t rc) const { return detail::zstd_error(rc, limit_); }

    std::unique_ptr<ByteReader> src_;
    std::vector<char> buf_;
    std::uint64_t limit_;
    RestartPolicy policy_;
    std::uint64_t in_base_;
    std::uint64_t out_total_;
    ZSTD_DCtx* d_ = nullptr;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    bool eof_ = false;
    bool done_ = false;
    bool frame_done_ = true;  // no frame started yet
};

// Shared by both open functions: `point` is null for a start at the beginning, and both offsets
// are then 0. A reader whose init() fails is dropped here together with its source.
CodecResult<std::unique_ptr<ByteReader>> make(Format format, std::unique_ptr<ByteReader> source,
                                              const DecoderOptions& options, const RestartPoint* point) {
    std::uint64_t in = point ? point->input_offset : 0;
    std::uint64_t out = point ? point->output_offset : 0;
    switch (format) {
        case Format::Deflate:
        case Format::Zlib:
        case Format::Gzip: {
            auto r = std::make_unique<InflateReader>(std::move(source), format, options, in, out);
            ZORVIK_TRY(r->init(point));
            return r;
        }
        case Format::Bzip2: {
            auto r = std::make_unique<Bzip2Reader>(std::move(source), options, in, out);
            ZORVIK_TRY(r->init());
            return r;
        }
        case Format::Xz: {
            auto r = std::make_unique<XzReader>(std::move(source), options, in, out);
            // A point at a stream header has xz_check -1 and needs no preparation, as XzReader
            // starts with a header anyway. Its block decoders are made while reading, so there is
            // no init() to call.
            if (point && point->xz_check >= 0) r->start_at(static_cast<lzma_check>(point->xz_check));
            return r;
        }
        case Format::Lzma1: {
            auto r = std::make_unique<LzmaReader>(std::move(source), options, in, out);
            ZORVIK_TRY(r->init());
            return r;
        }
        case Format::Zstd: {
            auto r = std::make_unique<ZstdReader>(std::move(source), options, in, out);
            ZORVIK_TRY(r->init());
            return r;
        }
    }
    // Reached only with a value outside the enum, since each format returns above.
    return std::unexpected(CodecError{CodecError::Kind::Unsupported, "unknown compression"});
}

}  // namespace

CodecResult<std::unique_ptr<ByteReader>> open_decoder(Format format, std::unique_ptr<ByteReader> source,
                                                      const DecoderOptions& options) {
    return make(format, std::move(source), options, nullptr);
}

CodecResult<std::unique_ptr<ByteReader>> open_decoder_at(Format format, std::unique_ptr<ByteReader> source,
                                                         const RestartPoint& point, const DecoderOptions& options) {
    // A point that is not fresh needs something to go on from: a window for the deflate formats,
    // or a check type for an xz block. For bzip2, zstd and raw LZMA1 such a point is refused,
    // since their readers can only begin at a start.
    bool window = format == Format::Gzip || format == Format::Deflate || format == Format::Zlib;
    bool block = format == Format::Xz && point.xz_check >= 0;
    if (!point.fresh && !window && !block) {
        return std::unexpected(CodecError::invalid("damaged restart point"));
    }
    return make(format, std::move(source), options, &point);
}

}  // namespace zorvik::codec
