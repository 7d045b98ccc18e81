/*
 * Turns the compressed bytes of a zip entry into plain data on demand. make_decoder picks a
 * decoder by method number and gives it the input; a read pulls more compressed bytes when the
 * earlier ones are used up, and returns as soon as there is some output. A library that could not
 * be started is reported by a read, since the constructors return no error. make_checked wraps a
 * decoder to compare length and CRC, and that verdict comes only to a caller that reads on until 0
 * or an error.
 */
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "codec.hpp"
#include "lazy_library.hpp"

#include "zorvik/base/try.hpp"

namespace zorvik::zipvane {
namespace {

constexpr std::size_t kInputChunk = 256uz * 1024;

CodecError invalid(std::string text) { return {CodecError::Kind::InvalidData, std::move(text)}; }

// The input buffer for `input_size` bytes of compressed data: no larger
// than the data (a small entry costs no large allocation), at most
// kInputChunk. Any size works; it only sets how often the source is read.
std::size_t input_chunk(std::uint64_t input_size) {
    // The lower bound keeps the request above zero for an empty entry, because a source asked for
    // 0 bytes could only answer 0. A size of 0 gives 1, 1000 gives 1000 and 10 MiB gives 262144.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(input_size, 1, kInputChunk));
}

// The common shape of the stream codecs: an input buffer refilled from the
// source, and a step that turns input into output.
class BufferedDecoder : public ByteSource {
protected:
    // The buffer is not cleared: a large entry touches its pages as it is read.
    BufferedDecoder(std::unique_ptr<ByteSource> input, std::uint64_t input_size)
        : input_(std::move(input)), chunk_(input_chunk(input_size)), inbuf_(new unsigned char[chunk_]) {}

    // Makes input available; false at its end.
    CodecResult<bool> refill() {
        // The source is read again only when in_pos_ has reached in_len_, so undecoded bytes are
        // not overwritten. After a false the two are equal, and the decoder sees no input.
        if (in_pos_ < in_len_) return true;
        if (in_eof_) return false;
        ZORVIK_TRY_ASSIGN(auto r, input_->read(inbuf_.get(), chunk_));
        if (r == 0) {
            in_eof_ = true;
            return false;
        }
        in_pos_ = 0;
        in_len_ = r;
        return true;
    }

    std::unique_ptr<ByteSource> input_;
    std::size_t chunk_;
    std::unique_ptr<unsigned char[]> inbuf_;
    // The bytes from in_pos_ up to in_len_ are read but not yet decoded. A decoder must store the
    // new in_pos_ after every library call, or the same input would be decoded twice.
    std::size_t in_pos_ = 0, in_len_ = 0;
    bool in_eof_ = false;
    bool done_ = false;
};

class StoredDecoder final : public ByteSource {
public:
    explicit StoredDecoder(std::unique_ptr<ByteSource> input) : input_(std::move(input)) {}
    CodecResult<std::size_t> read(unsigned char* buf, std::size_t n) override { return input_->read(buf, n); }

private:
    std::unique_ptr<ByteSource> input_;
};

class DeflateDecoder final : public BufferedDecoder {
public:
    DeflateDecoder(std::unique_ptr<ByteSource> input, std::uint64_t input_size)
        : BufferedDecoder(std::move(input), input_size) {
        std::memset(&z_, 0, sizeof z_);
        // The negative window size selects raw deflate, since zip entries carry no zlib header or
        // trailer. MAX_WBITS admits the full 32 KiB window.
        ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    }
    ~DeflateDecoder() override {
        if (ok_) inflateEnd(&z_);
    }
    CodecResult<std::size_t> read(unsigned char* buf, std::size_t n) override {
        if (!ok_) return std::unexpected(CodecError{CodecError::Kind::Io, "cannot start the deflate decoder"});
        while (!done_) {
            // At the end of the input inflate may still hold output (a long
            // final match): it is drained before the end counts as early.
            ZORVIK_TRY_ASSIGN(auto more, refill());
            z_.next_in = more ? inbuf_.get() + in_pos_ : nullptr;
            z_.avail_in = more ? static_cast<uInt>(in_len_ - in_pos_) : 0;
            z_.next_out = buf;
            // zlib counts in a 32-bit uInt, and a bare cast would turn an n of 4 GiB into 0.
            // Capping a step at 1 GiB is harmless, as read may return fewer than n bytes.
            z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
            int rc = inflate(&z_, Z_NO_FLUSH);
            in_pos_ = in_len_ - z_.avail_in;
            std::size_t produced = static_cast<std::size_t>(z_.next_out - buf);
            // The end can arrive together with the last bytes: these are returned first, and the
            // next call skips the loop and gives 0. Z_BUF_ERROR only says that no progress was
            // possible with the present buffers, so it is not fatal and the loop fetches more
            // input.
            if (rc == Z_STREAM_END) done_ = true;
            else if (rc != Z_OK && rc != Z_BUF_ERROR)
                return std::unexpected(invalid(fmt::format("invalid deflate data: {}", z_.msg ? z_.msg : "error")));
            if (produced > 0) return produced;
            if (!more && !done_) return std::unexpected(invalid("invalid deflate data: unexpected end of data"));
        }
        return 0;
    }

private:
    z_stream z_;
    bool ok_ = false;
};

class Bzip2Decoder final : public BufferedDecoder {
public:
    Bzip2Decoder(std::unique_ptr<ByteSource> input, std::uint64_t input_size)
        : BufferedDecoder(std::move(input), input_size) {
        std::memset(&s_, 0, sizeof s_);
        ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
    }
    ~Bzip2Decoder() override {
        if (ok_) BZ2_bzDecompressEnd(&s_);
    }
    CodecResult<std::size_t> read(unsigned char* buf, std::size_t n) override {
        if (!ok_) return std::unexpected(CodecError{CodecError::Kind::Io, "cannot start the bzip2 decoder"});
        while (!done_) {
            // Decoding goes on with empty input after the source has ended, because bzip2 decodes
            // block by block and may still hold a large part of the last one.
            ZORVIK_TRY_ASSIGN(auto more, refill());
            s_.next_in = more ? reinterpret_cast<char*>(inbuf_.get() + in_pos_) : nullptr;
            s_.avail_in = more ? static_cast<unsigned>(in_len_ - in_pos_) : 0;
            s_.next_out = reinterpret_cast<char*>(buf);
            s_.avail_out = static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30));
            int rc = BZ2_bzDecompress(&s_);
            in_pos_ = in_len_ - s_.avail_in;
            std::size_t produced = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(s_.next_out) - buf);
            if (rc == BZ_STREAM_END) done_ = true;
            else if (rc != BZ_OK) return std::unexpected(invalid(fmt::format("invalid bzip2 data (error {})", rc)));
            if (produced > 0) return produced;
            if (!more && !done_) return std::unexpected(invalid("invalid bzip2 data: unexpected end of data"));
        }
        return 0;
    }

private:
    bz_stream s_;
    bool ok_ = false;
};

// XZ streams, and LZMA entries (method 14) through the raw LZMA1 decoder.
class LzmaDecoder final : public BufferedDecoder {
public:
    LzmaDecoder(std::unique_ptr<ByteSource> input, std::uint64_t input_size, bool xz, std::uint64_t size)
        : BufferedDecoder(std::move(input), input_size), xz_(xz), size_(size) {}
    ~LzmaDecoder() override { lzma_end(&s_); }

    CodecResult<std::size_t> read(unsigned char* buf, std::size_t n) override {
        // Starting waits for the first read because the LZMA form takes its header from the input,
        // and a failure there needs an error return that the constructor lacks.
        if (!started_) {
            ZORVIK_TRY(start());
            started_ = true;
        }
        while (!done_) {
            ZORVIK_TRY_ASSIGN(auto more, refill());
            s_.next_in = inbuf_.get() + in_pos_;
            s_.avail_in = in_len_ - in_pos_;
            s_.next_out = buf;
            s_.avail_out = n;
            // LZMA_FINISH tells liblzma that no more input follows. Once given, it must be given
            // on every later call too, which holds because in_eof_ is never reset.
            lzma_ret rc = lzma_code(&s_, more ? LZMA_RUN : LZMA_FINISH);
            in_pos_ = in_len_ - s_.avail_in;
            std::size_t produced = n - s_.avail_out;
            if (rc == LZMA_STREAM_END) done_ = true;
            else if (rc == LZMA_MEMLIMIT_ERROR)
                return std::unexpected(CodecError{CodecError::Kind::Unsupported,
                                                  fmt::format("xz data needs more than the limit of {} MiB of memory",
                                                              kMaxDecoderMemory >> 20)});
            else if (rc != LZMA_OK)
                return std::unexpected(invalid(fmt::format("invalid {} data (error {})", xz_ ? "xz" : "lzma", int(rc))));
            if (produced > 0) return produced;
            // LZMA_STREAM_END without output is the normal end, for instance of an empty entry, so
            // only LZMA_OK with neither input nor output left counts as a cut stream.
            if (!more && rc == LZMA_OK) return std::unexpected(invalid("invalid lzma data: unexpected end of data"));
        }
        return 0;
    }

private:
    CodecResult<void> start() {
        if (xz_) {
            if (lzma_stream_decoder(&s_, kMaxDecoderMemory, 0) != LZMA_OK)
                return std::unexpected(CodecError{CodecError::Kind::Io, "cannot start the xz decoder"});
            return {};
        }
        // Zip's LZMA header: version (2 bytes), properties size (2), properties.
        unsigned char head[9];
        std::size_t got = 0;
        // A source may deliver as little as one byte per read, so the header is gathered piece by
        // piece. in_pos_ moves past these 9 bytes only; what remains in the buffer is the start of
        // the LZMA data.
        while (got < sizeof head) {
            ZORVIK_TRY_ASSIGN(auto more, refill());
            if (!more) return std::unexpected(invalid("invalid lzma data: short header"));
            std::size_t take = std::min(sizeof head - got, in_len_ - in_pos_);
            std::memcpy(head + got, inbuf_.get() + in_pos_, take);
            in_pos_ += take;
            got += take;
        }
        // The size is little-endian, so bytes 05 00 give 5: one packed byte of coder settings and
        // four of dictionary size. The version in bytes 0 and 1 is not looked at.
        if ((head[2] | (head[3] << 8)) != 5) return std::unexpected(invalid("invalid lzma data: bad properties size"));
        lzma_filter filters[2];
        filters[0].id = LZMA_FILTER_LZMA1EXT;
        filters[0].options = nullptr;
        filters[1].id = LZMA_VLI_UNKNOWN;
        // On success this allocates the options that filters[0] points to, and every path below
        // has to free them.
        if (lzma_properties_decode(&filters[0], nullptr, head + 4, 5) != LZMA_OK)
            return std::unexpected(invalid("invalid lzma data: bad properties"));
        auto* opts = static_cast<lzma_options_lzma*>(filters[0].options);
        // This has to come before the decoder is created, because lzma_raw_decoder takes no memory
        // limit and would allocate whatever dictionary the header names.
        if (opts->dict_size > kMaxLzmaDictionary) {
            // Copied because opts points into the memory freed next. The message rounds up, so a
            // dictionary of 256 MiB and one byte is shown as 257 MiB, not as equal to the limit.
            const std::uint64_t dict = opts->dict_size;
            free(filters[0].options);
            return std::unexpected(CodecError{CodecError::Kind::Unsupported,
                                              fmt::format("lzma dictionary of {} MiB is above the limit of {} MiB",
                                                          (dict + (1ull << 20) - 1) >> 20, kMaxLzmaDictionary >> 20)});
        }
        // The data may stop at the recorded size with or without an end marker, so liblzma gets
        // the size and is told to accept a marker. The size is passed in halves: 0x100000005
        // becomes low 5 and high 1.
        opts->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        opts->ext_size_low = static_cast<std::uint32_t>(size_);
        opts->ext_size_high = static_cast<std::uint32_t>(size_ >> 32);
        lzma_ret rc = lzma_raw_decoder(&s_, filters);
        free(filters[0].options);
        if (rc != LZMA_OK) return std::unexpected(invalid(fmt::format("invalid lzma data (error {})", int(rc))));
        return {};
    }

    lzma_stream s_ = LZMA_STREAM_INIT;
    bool xz_;
    std::uint64_t size_;
    bool started_ = false;
};

class ZstdDecoder final : public BufferedDecoder {
public:
    ZstdDecoder(std::unique_ptr<ByteSource> input, std::uint64_t input_size)
        : BufferedDecoder(std::move(input), input_size), d_(ZSTD_createDStream()) {
        // The value is a power of two: 28 admits windows up to 256 MiB, and a frame that asks for
        // more fails in read.
        if (d_ != nullptr) ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, kMaxZstdWindowLog);
    }
    ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
    CodecResult<std::size_t> read(unsigned char* buf, std::size_t n) override {
        if (d_ == nullptr) return std::unexpected(CodecError{CodecError::Kind::Io, "cannot start the zstd decoder"});
        while (true) {
            ZORVIK_TRY_ASSIGN(auto more, refill());
            if (!more) {
                if (frame_open_) return std::unexpected(invalid("invalid zstd data: unexpected end of data"));
                return 0;
            }
            ZSTD_inBuffer in{inbuf_.get(), in_len_, in_pos_};
            ZSTD_outBuffer out{buf, n, 0};
            std::size_t rc = ZSTD_decompressStream(d_, &out, &in);
            in_pos_ = in.pos;
            if (ZSTD_isError(rc)) {
                if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge)
                    return std::unexpected(CodecError{CodecError::Kind::Unsupported,
                                                      fmt::format("zstd window above the limit of {} MiB",
                                                                  (1u << kMaxZstdWindowLog) >> 20)});
                return std::unexpected(invalid(fmt::format("invalid zstd data: {}", ZSTD_getErrorName(rc))));
            }
            // The result is 0 only when a frame is fully decoded and flushed, and otherwise hints
            // at the input still wanted. Input that ends with a frame open is therefore cut short,
            // while between frames it is the normal end. There is no done_ here, so several frames
            // in a row decode as one entry.
            frame_open_ = rc != 0;
            if (out.pos > 0) return out.pos;
        }
    }

private:
    ZSTD_DStream* d_;
    bool frame_open_ = false;
};

// PPMd (variant I, zip method 98) through libarchive's zip reader: the
// entry's compressed bytes are presented to it as a one-entry zip stream.
class PpmdDecoder final : public ByteSource {
public:
    PpmdDecoder(std::unique_ptr<ByteSource> input, const DecodeParams& params)
        : input_(std::move(input)), buf_(input_chunk(params.compressed_size)) {
        // A local file header for an entry named "x".
        const bool big = params.size >= 0xFFFFFFFFu || params.compressed_size >= 0xFFFFFFFFu;
        auto put16 = [&](unsigned v) {
            header_.push_back(static_cast<char>(v & 0xFF));
            header_.push_back(static_cast<char>((v >> 8) & 0xFF));
        };
        auto put32 = [&](std::uint32_t v) {
            put16(v & 0xFFFF);
            put16(v >> 16);
        };
        auto put64 = [&](std::uint64_t v) {
            put32(static_cast<std::uint32_t>(v));
            put32(static_cast<std::uint32_t>(v >> 32));
        };
        // The order is fixed by the zip format: signature, version, flags, method, time, date,
        // CRC, compressed size, size, name length, extra length. Flags of 0 mean that the sizes
        // stand here and not behind the data. The date 0x21 is 1 January 1980, the first DOS date.
        put32(0x04034b50);
        put16(big ? 45 : 63);
        put16(0);
        put16(kMethodPpmd);
        put16(0);
        put16(0x21);
        put32(params.crc);
        put32(big ? 0xFFFFFFFFu : static_cast<std::uint32_t>(params.compressed_size));
        put32(big ? 0xFFFFFFFFu : static_cast<std::uint32_t>(params.size));
        put16(1);
        put16(big ? 20 : 0);
        header_.push_back('x');
        // In the Zip64 extra field the uncompressed size comes first. Id and length take 4 bytes
        // and the two sizes 16, which makes the 20 announced above; the 0xFFFFFFFF in both size
        // fields sends the reader here.
        if (big) {
            put16(1);
            put16(16);
            put64(params.size);
            put64(params.compressed_size);
        }
    }
    ~PpmdDecoder() override {
        if (a_ != nullptr) libarchive().archive_read_free(a_);
    }

    CodecResult<std::size_t> read(unsigned char* out, std::size_t n) override {
        if (a_ == nullptr) {
            if (auto lib = load_libarchive(); !lib)
                return std::unexpected(CodecError{CodecError::Kind::Unsupported, lib.error()});
            a_ = libarchive().archive_read_new();
            libarchive().archive_read_support_format_zip_streamable(a_);
            // CheckedSource compares the CRC instead, and it can be told not to. libarchive's own
            // check would reject an entry whose recorded CRC is deliberately 0.
            libarchive().archive_read_set_options(a_, "zip:ignorecrc32");
            if (libarchive().archive_read_open(a_, this, nullptr, &PpmdDecoder::feed, nullptr) != ARCHIVE_OK) return fail();
            archive_entry* e = nullptr;
            if (libarchive().archive_read_next_header(a_, &e) != ARCHIVE_OK) return fail();
        }
        la_ssize_t r = libarchive().archive_read_data(a_, out, n);
        if (r < 0) return fail();
        return static_cast<std::size_t>(r);
    }

private:
    static la_ssize_t feed(archive* a, void* self_ptr, const void** buffer) {
        auto* self = static_cast<PpmdDecoder*>(self_ptr);
        // The first call hands over the built header and later ones the entry's data, so
        // libarchive sees one continuous stream. A block must stay valid until the next call,
        // which is why both buffers are members.
        if (!self->header_sent_) {
            self->header_sent_ = true;
            *buffer = self->header_.data();
            return static_cast<la_ssize_t>(self->header_.size());
        }
        auto r = self->input_->read(self->buf_.data(), self->buf_.size());
        // libarchive carries only a number and a text. Keeping the original error lets fail()
        // return it with its Kind, so a failed disk read is not reported as bad data.
        if (!r) {
            self->input_error_ = r.error();
            libarchive().archive_set_error(a, EIO, "%s", r.error().text.c_str());
            return -1;
        }
        *buffer = self->buf_.data();
        return static_cast<la_ssize_t>(*r);
    }

    std::unexpected<CodecError> fail() {
        if (input_error_) return std::unexpected(*input_error_);
        const char* text = libarchive().archive_error_string(a_);
        return std::unexpected(invalid(fmt::format("invalid ppmd data: {}", text ? text : "error")));
    }

    std::unique_ptr<ByteSource> input_;
    std::vector<unsigned char> buf_;
    std::string header_;
    bool header_sent_ = false;
    archive* a_ = nullptr;
    std::optional<CodecError> input_error_;
};

// Counts and sums the data as it passes. Bytes reach the caller before the verdict, so they are
// not verified until a read has returned 0.
class CheckedSource final : public ByteSource {
public:
    CheckedSource(std::unique_ptr<ByteSource> inner, std::uint64_t size, std::uint32_t crc, bool check_crc)
        : inner_(std::move(inner)), size_(size), crc_(crc), check_crc_(check_crc) {}
    CodecResult<std::size_t> read(unsigned char* buf, std::size_t n) override {
        auto r = inner_->read(buf, n);
        if (!r) return r;
        if (*r == 0) {
            if (seen_ != size_) return std::unexpected(invalid("entry data shorter than its recorded size"));
            if (check_crc_ && running_ != crc_) return std::unexpected(invalid("CRC mismatch"));
            return 0;
        }
        seen_ += *r;
        // Tested before the bytes are passed on: an entry recorded as 100 bytes fails as soon as
        // it exceeds them, however much more its data would expand to.
        if (seen_ > size_) return std::unexpected(invalid("entry data longer than its recorded size"));
        if (check_crc_) {
            std::size_t off = 0;
            while (off < *r) {
                // crc32 takes a 32-bit length, so a large read is summed in parts of at most 1
                // GiB; 2.5 GiB takes three. The start value 0 is the CRC of no data.
                const auto part = static_cast<uInt>(std::min<std::size_t>(*r - off, 1u << 30));
                running_ = static_cast<std::uint32_t>(crc32(running_, buf + off, part));
                off += part;
            }
        }
        return r;
    }

private:
    std::unique_ptr<ByteSource> inner_;
    std::uint64_t size_;
    std::uint32_t crc_;
    bool check_crc_;
    std::uint64_t seen_ = 0;
    std::uint32_t running_ = 0;
};

}  // namespace

CodecResult<std::unique_ptr<ByteSource>> make_decoder(const DecodeParams& params, std::unique_ptr<ByteSource> input) {
    // Encryption must be resolved by now, as the AES marker method 99 would end in the default
    // case. For most methods compressed_size only sets the buffer size, but PPMd writes it into
    // its header and needs it exact.
    switch (params.method) {
    case kMethodStore:
        return std::make_unique<StoredDecoder>(std::move(input));
    case kMethodDeflate:
        return std::make_unique<DeflateDecoder>(std::move(input), params.compressed_size);
    case kMethodDeflate64:
        return make_inflate64(std::move(input), true);
    case kMethodBzip2:
        return std::make_unique<Bzip2Decoder>(std::move(input), params.compressed_size);
    case kMethodLzma:
        return std::make_unique<LzmaDecoder>(std::move(input), params.compressed_size, false, params.size);
    case kMethodXz:
        return std::make_unique<LzmaDecoder>(std::move(input), params.compressed_size, true, params.size);
    case kMethodZstd:
    case kMethodZstdOld:
        return std::make_unique<ZstdDecoder>(std::move(input), params.compressed_size);
    case kMethodPpmd:
        return std::make_unique<PpmdDecoder>(std::move(input), params);
    default:
        return std::unexpected(
            CodecError{CodecError::Kind::Unsupported, fmt::format("compression method {} not supported", params.method)});
    }
}

std::unique_ptr<ByteSource> make_checked(std::unique_ptr<ByteSource> inner, std::uint64_t size, std::uint32_t crc,
                                         bool check_crc) {
    return std::make_unique<CheckedSource>(std::move(inner), size, crc, check_crc);
}

}  // namespace zorvik::zipvane
