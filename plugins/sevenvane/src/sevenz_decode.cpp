/*
 * Turns the packed data of a 7z archive back into file contents. A block is opened by following
 * its coder graph from the main output back to the packed streams, which gives a chain of
 * ByteStream objects where each one owns and pulls from the one before; some methods are handed to
 * libarchive instead. The entries of a block lie one after another in the decoded stream, so they
 * have to be read in order and to their end, which walk_block and MemberReader take care of. Sizes
 * come from the index, and data that ends too early is an error. Derived AES keys are shared by
 * the whole process.
 */
#include "sevenz_decode.hpp"

// The key derivation hashes with OpenSSL's plain SHA-256 functions, which
// OpenSSL 3 marks as deprecated: the same hashing code as an EVP digest,
// without the set-up of the library's providers that the digest needs first.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <bzlib.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "ppmd_bridge.hpp"
#include "zorvik/base/bytes.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::sevenvane {
namespace {

constexpr std::size_t kInBuf = 1 << 16;

SzError data_error(std::string text) { return SzError::other(std::move(text)); }

// One packed stream of the archive, read front to back.
class PackedStream final : public ByteStream {
public:
    // Keeps a reference to the source, which therefore has to outlive the stream. The position is
    // held here and passed to each pread, so several streams can read from one source without
    // disturbing each other.
    PackedStream(const PackSource& source, std::uint64_t offset, std::uint64_t size)
        : source_(source), offset_(offset), left_(size) {}
    SzResult<std::size_t> read(char* buf, std::size_t len) override {
        if (left_ == 0 || len == 0) return 0;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, left_));
        auto n = source_.pread(buf, want, offset_);
        if (!n) return n;
        // left_ is not zero here, so an empty read means that the archive is shorter than its
        // index says.
        if (*n == 0) return std::unexpected(data_error("unexpected end of archive"));
        offset_ += *n;
        left_ -= *n;
        return n;
    }

private:
    const PackSource& source_;
    std::uint64_t offset_;
    std::uint64_t left_;
};

// Passes exactly `size` bytes of its input on (Copy).
class CopyStream final : public ByteStream {
public:
    // Data beyond the given size is left unread in the input; an input that ends before it is an
    // error.
    CopyStream(std::unique_ptr<ByteStream> in, std::uint64_t size) : in_(std::move(in)), left_(size) {}
    SzResult<std::size_t> read(char* buf, std::size_t len) override {
        if (left_ == 0 || len == 0) return 0;
        auto n = in_->read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(len, left_)));
        if (!n) return n;
        if (*n == 0) return std::unexpected(data_error("unexpected end of data"));
        left_ -= *n;
        return n;
    }

private:
    std::unique_ptr<ByteStream> in_;
    std::uint64_t left_;
};

// A decoder that pulls input through a buffer and produces exactly `size`
// bytes; subclasses run one step of their library.
class BufferedDecoder : public ByteStream {
public:
    BufferedDecoder(std::unique_ptr<ByteStream> in, std::uint64_t size)
        : in_(std::move(in)), buf_(kInBuf), left_(size) {}

    // Returns as soon as a step has produced something, so a count below len is normal. Once the
    // promised size is out it returns 0 without asking the library, so a stream without an end
    // mark of its own works too.
    SzResult<std::size_t> read(char* buf, std::size_t len) override {
        if (left_ == 0 || len == 0) return 0;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, left_));
        std::size_t produced = 0;
        while (produced == 0) {
            // Refills only when the last input is used up, because next_ points into buf_ and a
            // refill overwrites it.
            if (avail_ == 0 && !eof_) {
                ZORVIK_TRY_ASSIGN(auto n, in_->read(buf_.data(), buf_.size()));
                if (n == 0) eof_ = true;
                next_ = buf_.data();
                avail_ = n;
            }
            std::size_t before = avail_;
            ZORVIK_TRY_ASSIGN(auto r, step(buf + produced, want - produced));
            produced += r;
            // Without output there are two ways to be stuck: the library has ended its stream, or
            // the input has ended and the step took nothing from it. Other steps without output
            // just go round again, since a decoder may need more input first.
            if (produced == 0 && (ended_ || (eof_ && avail_ == before))) {
                return std::unexpected(data_error("unexpected end of data"));
            }
        }
        left_ -= produced;
        return produced;
    }

protected:
    // Decodes from next_/avail_ into out; returns the bytes produced.
    virtual SzResult<std::size_t> step(char* out, std::size_t len) = 0;

    std::unique_ptr<ByteStream> in_;
    std::vector<char> buf_;
    const char* next_ = nullptr;
    std::size_t avail_ = 0;
    bool eof_ = false;
    bool ended_ = false;  // the library reported the end of its stream
    std::uint64_t left_;
};

class LzmaStream final : public BufferedDecoder {
public:
    LzmaStream(std::unique_ptr<ByteStream> in, std::uint64_t size) : BufferedDecoder(std::move(in), size) {}
    ~LzmaStream() override { lzma_end(&strm_); }

    // Has to succeed before the first read. The filter list ends with LZMA_VLI_UNKNOWN, as liblzma
    // expects.
    SzResult<void> init(const lzma_filter* filters) {
        lzma_ret r = lzma_raw_decoder(&strm_, filters);
        if (r != LZMA_OK) return std::unexpected(data_error(fmt::format("cannot start the LZMA decoder ({})", int(r))));
        return {};
    }

protected:
    SzResult<std::size_t> step(char* out, std::size_t len) override {
        if (ended_) return 0;
        strm_.next_in = reinterpret_cast<const std::uint8_t*>(next_);
        strm_.avail_in = avail_;
        strm_.next_out = reinterpret_cast<std::uint8_t*>(out);
        strm_.avail_out = len;
        // LZMA_FINISH tells liblzma that no more input will come, so a stream cut short is
        // reported and not waited for.
        lzma_ret r = lzma_code(&strm_, eof_ ? LZMA_FINISH : LZMA_RUN);
        std::size_t produced = len - strm_.avail_out;
        next_ = reinterpret_cast<const char*>(strm_.next_in);
        avail_ = strm_.avail_in;
        if (r == LZMA_STREAM_END) {
            ended_ = true;
        } else if (r == LZMA_BUF_ERROR) {
            // liblzma reports this when it can make no progress. It is fatal only if this call
            // gave no bytes; otherwise they are passed on first.
            if (produced == 0) return std::unexpected(data_error("unexpected end of data"));
        } else if (r == LZMA_MEMLIMIT_ERROR || r == LZMA_MEM_ERROR) {
            return std::unexpected(data_error("LZMA decoder needs more memory than allowed"));
        } else if (r != LZMA_OK) {
            return std::unexpected(data_error("data error in LZMA stream"));
        }
        return produced;
    }

private:
    lzma_stream strm_ = LZMA_STREAM_INIT;
};

class Bzip2Stream final : public BufferedDecoder {
public:
    Bzip2Stream(std::unique_ptr<ByteStream> in, std::uint64_t size) : BufferedDecoder(std::move(in), size) {
        std::memset(&strm_, 0, sizeof strm_);
        // A constructor cannot return an error, so the result is kept in ok_. build_coder asks for
        // it before using the stream, and the destructor frees only what was set up.
        ok_ = BZ2_bzDecompressInit(&strm_, 0, 0) == BZ_OK;
    }
    ~Bzip2Stream() override {
        if (ok_) BZ2_bzDecompressEnd(&strm_);
    }
    bool ok() const { return ok_; }

protected:
    SzResult<std::size_t> step(char* out, std::size_t len) override {
        if (between_) {
            // Several bzip2 streams may follow one another.
            if (avail_ == 0) return 0;
            BZ2_bzDecompressEnd(&strm_);
            std::memset(&strm_, 0, sizeof strm_);
            ok_ = BZ2_bzDecompressInit(&strm_, 0, 0) == BZ_OK;
            if (!ok_) return std::unexpected(data_error("cannot start the BZip2 decoder"));
            between_ = false;
        }
        strm_.next_in = const_cast<char*>(next_);
        strm_.avail_in = static_cast<unsigned>(avail_);
        strm_.next_out = out;
        // The library counts in 32-bit numbers, so a larger request is cut to 1 GiB per step; read
        // hands on the smaller count.
        strm_.avail_out = static_cast<unsigned>(std::min<std::size_t>(len, 1u << 30));
        unsigned before = strm_.avail_out;
        int r = BZ2_bzDecompress(&strm_);
        std::size_t produced = before - strm_.avail_out;
        next_ = strm_.next_in;
        avail_ = strm_.avail_in;
        if (r == BZ_STREAM_END) {
            // This does not set ended_, since another stream may follow; the next step starts a
            // new decoder if there is input left.
            between_ = true;
        } else if (r != BZ_OK) {
            return std::unexpected(data_error("data error in BZip2 stream"));
        }
        return produced;
    }

private:
    bz_stream strm_;
    bool ok_ = false;
    bool between_ = false;
};

class InflateStream final : public BufferedDecoder {
public:
    InflateStream(std::unique_ptr<ByteStream> in, std::uint64_t size) : BufferedDecoder(std::move(in), size) {
        std::memset(&strm_, 0, sizeof strm_);
        // Negative window bits select raw Deflate: 7z stores the data without a zlib header or
        // checksum, and 15 allows the largest window of 32 KiB.
        ok_ = inflateInit2(&strm_, -15) == Z_OK;
    }
    ~InflateStream() override {
        if (ok_) inflateEnd(&strm_);
    }
    bool ok() const { return ok_; }

protected:
    SzResult<std::size_t> step(char* out, std::size_t len) override {
        if (ended_) return 0;
        strm_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next_));
        strm_.avail_in = static_cast<uInt>(avail_);
        strm_.next_out = reinterpret_cast<Bytef*>(out);
        strm_.avail_out = static_cast<uInt>(std::min<std::size_t>(len, 1u << 30));
        uInt before = strm_.avail_out;
        int r = inflate(&strm_, Z_NO_FLUSH);
        std::size_t produced = before - strm_.avail_out;
        next_ = reinterpret_cast<const char*>(strm_.next_in);
        avail_ = strm_.avail_in;
        if (r == Z_STREAM_END) {
            ended_ = true;
        } else if (r == Z_BUF_ERROR) {
            // zlib returns this when it can make no progress for now, which is no error as long as
            // more input may come.
            if (produced == 0 && eof_) return std::unexpected(data_error("unexpected end of data"));
        } else if (r != Z_OK) {
            return std::unexpected(data_error("data error in Deflate stream"));
        }
        return produced;
    }

private:
    z_stream strm_;
    bool ok_ = false;
};

// AES-256-CBC, fetched once and kept for the process. The first fetch sets up the
// library's providers (about a millisecond); derive_aes_key has it done on
// a thread of its own while it hashes.
const EVP_CIPHER* aes_256_cbc() {
    // The language runs this initializer once even when several threads arrive together; the later
    // ones wait for it. If the fetch fails, the built-in cipher object is used.
    static const EVP_CIPHER* const cipher = [] {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        return fetched != nullptr ? fetched : EVP_aes_256_cbc();
    }();
    return cipher;
}

// AES-256-CBC decryption of whole 16-byte blocks; the plain size is the
// coder's output size (the padding at the end is dropped).
class AesStream final : public ByteStream {
public:
    AesStream(std::unique_ptr<ByteStream> in, std::uint64_t size) : in_(std::move(in)), left_(size) {}
    ~AesStream() override {
        if (ctx_ != nullptr) EVP_CIPHER_CTX_free(ctx_);
    }
    bool init(const std::string& key, const std::string& iv) {
        ctx_ = EVP_CIPHER_CTX_new();
        if (ctx_ == nullptr) return false;
        if (EVP_DecryptInit_ex(ctx_, aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
            return false;
        }
        // With padding on, OpenSSL would hold back the last block and check its padding bytes.
        // Here the end comes from the known plain size, so padding is turned off and every whole
        // block comes out at once.
        EVP_CIPHER_CTX_set_padding(ctx_, 0);
        return true;
    }

    SzResult<std::size_t> read(char* buf, std::size_t len) override {
        if (left_ == 0 || len == 0) return 0;
        // Goes on until some plain bytes are there; one read of the input may bring fewer than the
        // 16 bytes of a block.
        while (plain_pos_ == plain_.size()) {
            // Read a whole number of blocks.
            std::size_t have = pending_.size();
            // Up to 15 bytes of an unfinished block stay at the front, and the new data is read in
            // behind them.
            pending_.resize(kInBuf);
            ZORVIK_TRY_ASSIGN(auto n, in_->read(pending_.data() + have, kInBuf - have));
            pending_.resize(have + n);
            if (n == 0 && pending_.size() < 16) {
                return std::unexpected(data_error("unexpected end of encrypted data"));
            }
            // Rounds down to a multiple of 16: of 70 bytes, 64 are decrypted now and 6 wait in
            // pending_ for the next read.
            std::size_t whole = pending_.size() & ~std::size_t{15};
            if (whole == 0) continue;
            plain_.resize(whole);
            int outl = 0;
            if (EVP_DecryptUpdate(ctx_, reinterpret_cast<unsigned char*>(plain_.data()), &outl,
                                  reinterpret_cast<const unsigned char*>(pending_.data()),
                                  static_cast<int>(whole)) != 1) {
                return std::unexpected(data_error("AES decryption failed"));
            }
            plain_.resize(static_cast<std::size_t>(outl));
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
            plain_pos_ = 0;
        }
        // The limit by left_ is what drops the padding: for a plain size of 20, the last of the
        // two blocks gives only 4 bytes.
        std::size_t n = std::min({len, plain_.size() - plain_pos_, static_cast<std::size_t>(std::min<std::uint64_t>(left_, SIZE_MAX))});
        std::memcpy(buf, plain_.data() + plain_pos_, n);
        plain_pos_ += n;
        left_ -= n;
        return n;
    }

private:
    std::unique_ptr<ByteStream> in_;
    std::uint64_t left_;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::vector<char> pending_;
    std::vector<char> plain_;
    std::size_t plain_pos_ = 0;
};

// Checks the CRC-32 of a whole block as it is read.
class CrcCheckStream final : public ByteStream {
public:
    CrcCheckStream(std::unique_ptr<ByteStream> in, std::uint64_t size, std::uint32_t crc)
        : in_(std::move(in)), left_(size), want_(crc) {}
    SzResult<std::size_t> read(char* buf, std::size_t len) override {
        if (left_ == 0) return 0;
        auto n = in_->read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(len, left_)));
        if (!n) return n;
        if (*n == 0) return std::unexpected(data_error("unexpected end of data"));
        crc_ = crc32_update(crc_, buf, *n);
        left_ -= *n;
        // The sum is known only with the last byte, so the earlier pieces have been handed out
        // before a mismatch can show. A reader that stops early does not get this check.
        if (left_ == 0 && crc_ != want_) return std::unexpected(data_error("CRC mismatch in block"));
        return n;
    }

private:
    std::unique_ptr<ByteStream> in_;
    std::uint64_t left_;
    std::uint32_t want_;
    std::uint32_t crc_ = 0;
};

// The password is held as UTF-16LE, as derive_aes_key receives it. All three parts go into the
// key, so all three have to take part in the comparison.
struct KeyCacheKey {
    std::string password;
    std::string salt;
    unsigned cycles;
    bool operator<(const KeyCacheKey& o) const {
        return std::tie(password, salt, cycles) < std::tie(o.password, o.salt, o.cycles);
    }
};

// The branch filters and Delta: each one undoes a transform of the output
// of whatever coder feeds it.
bool is_filter(std::string_view id) {
    return id == method::kBcj || id == method::kPpc || id == method::kIa64 || id == method::kArm ||
           id == method::kArmThumb || id == method::kSparc || id == method::kArm64 || id == method::kRiscv ||
           id == method::kDelta;
}

// Gives LZMA_VLI_UNKNOWN for a method that liblzma cannot undo, ARM64 among them when its headers
// do not know that filter; build_filter then reports the method as unsupported.
lzma_vli lzma_filter_id(std::string_view id) {
    if (id == method::kBcj) return LZMA_FILTER_X86;
    if (id == method::kPpc) return LZMA_FILTER_POWERPC;
    if (id == method::kIa64) return LZMA_FILTER_IA64;
    if (id == method::kArm) return LZMA_FILTER_ARM;
    if (id == method::kArmThumb) return LZMA_FILTER_ARMTHUMB;
    if (id == method::kSparc) return LZMA_FILTER_SPARC;
#ifdef LZMA_FILTER_ARM64
    if (id == method::kArm64) return LZMA_FILTER_ARM64;
#endif
    if (id == method::kDelta) return LZMA_FILTER_DELTA;
    return LZMA_VLI_UNKNOWN;
}

// A filter of liblzma over the output of any coder. liblzma runs its filters
// only in front of LZMA2, so that input is handed to it as LZMA2 chunks of
// stored data (control byte 1 for the first, 2 for the next ones, 0 at the end).
class LzmaFilterStream final : public ByteStream {
public:
    LzmaFilterStream(std::unique_ptr<ByteStream> in, std::uint64_t size)
        : in_(std::move(in)), chunk_(3 + kMaxChunk), left_(size) {}
    ~LzmaFilterStream() override { lzma_end(&strm_); }

    SzResult<void> init(const lzma_filter& filter) {
        lzma_options_lzma opts{};
        // Stored chunks contain no matches that refer back, so the smallest dictionary is enough.
        opts.dict_size = LZMA_DICT_SIZE_MIN;
        // liblzma lists a chain in the order of encoding, so the filter stands before LZMA2 and
        // the decoder undoes LZMA2 first.
        lzma_filter chain[3] = {filter, {LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_ret r = lzma_raw_decoder(&strm_, chain);
        if (r != LZMA_OK) return std::unexpected(data_error(fmt::format("cannot start the filter ({})", int(r))));
        return {};
    }

    SzResult<std::size_t> read(char* buf, std::size_t len) override {
        if (left_ == 0 || len == 0) return 0;
        len = static_cast<std::size_t>(std::min<std::uint64_t>(len, left_));
        for (;;) {
            if (pos_ == chunk_len_ && !in_done_) {
                // The first three bytes of the buffer are kept free for the chunk header, so the
                // data need not be moved.
                ZORVIK_TRY_ASSIGN(auto n, in_->read(chunk_.data() + 3, kMaxChunk));
                if (n == 0) {
                    chunk_[0] = 0;
                    chunk_len_ = 1;
                    in_done_ = true;
                } else {
                    chunk_[0] = first_ ? 1 : 2;
                    // The size is stored less one, high byte first: 65536 bytes give ff ff and a
                    // single byte gives 00 00. That is why kMaxChunk is 65536.
                    chunk_[1] = static_cast<char>((n - 1) >> 8);
                    chunk_[2] = static_cast<char>((n - 1) & 0xff);
                    chunk_len_ = 3 + n;
                    first_ = false;
                }
                pos_ = 0;
            }
            strm_.next_in = reinterpret_cast<const std::uint8_t*>(chunk_.data() + pos_);
            strm_.avail_in = chunk_len_ - pos_;
            strm_.next_out = reinterpret_cast<std::uint8_t*>(buf);
            strm_.avail_out = len;
            lzma_ret r = lzma_code(&strm_, LZMA_RUN);
            // The input may be used only in part when the output is full; pos_ remembers where the
            // next call goes on.
            pos_ = chunk_len_ - strm_.avail_in;
            std::size_t produced = len - strm_.avail_out;
            if (r != LZMA_OK && r != LZMA_STREAM_END) return std::unexpected(data_error("data error in filter"));
            if (produced > 0) {
                left_ -= produced;
                return produced;
            }
            // Reached without output. If the end mark has been used up, nothing more can come
            // although left_ is not zero; otherwise the filter is holding bytes back and needs the
            // next chunk.
            if (r == LZMA_STREAM_END || (in_done_ && pos_ == chunk_len_)) {
                return std::unexpected(data_error("unexpected end of data"));
            }
        }
    }

private:
    static constexpr std::size_t kMaxChunk = 1 << 16;
    std::unique_ptr<ByteStream> in_;
    std::vector<char> chunk_;
    std::size_t chunk_len_ = 0;
    std::size_t pos_ = 0;
    bool first_ = true;
    bool in_done_ = false;
    std::uint64_t left_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
};

void store32le(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Undoes the RISC-V filter on buf[0, size) at stream position `now`: JAL
// targets and AUIPC pairs hold absolute addresses. The count of bytes done;
// the rest waits for more data.
std::size_t riscv_decode(std::uint32_t now, std::uint8_t* buf, std::size_t size) {
    // An AUIPC pair takes 8 bytes, so a position is looked at only with 8 bytes from there on.
    // With 20 bytes and no match the last position is 12 and the result 14; the other 6 bytes wait
    // for more data.
    if (size < 8) return 0;
    size -= 8;
    std::size_t i = 0;
    // Goes in steps of 2, since compressed instructions take 2 bytes and an instruction can start
    // at any even position.
    for (; i <= size; i += 2) {
        std::uint32_t inst = buf[i];
        if (inst == 0xEF) {
            // JAL
            const std::uint32_t b1 = buf[i + 1];
            // The low bits of this byte belong to the target register. The mask lets only x1 and
            // x5 through, the registers used for return addresses, so only calls are converted.
            if ((b1 & 0x0D) != 0) continue;
            const std::uint32_t b2 = buf[i + 2];
            const std::uint32_t b3 = buf[i + 3];
            // The filter stores the absolute address with its high byte first, and the code below
            // puts it back into the scattered bits of JAL. At stream position 0x1000 the bytes ef
            // 00 08 80 hold 0x1100; less the position that is 0x100, written as ef 00 00 10.
            std::uint32_t addr = ((b1 & 0xF0) << 13) | (b2 << 9) | (b3 << 1);
            addr -= now + static_cast<std::uint32_t>(i);
            buf[i + 1] = static_cast<std::uint8_t>((b1 & 0x0F) | ((addr >> 8) & 0xF0));
            buf[i + 2] = static_cast<std::uint8_t>(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) | ((addr << 4) & 0xE0));
            buf[i + 3] = static_cast<std::uint8_t>(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));
            // Together with the step of the loop this passes the 4 bytes just converted, so they
            // are not taken for another instruction.
            i += 4 - 2;
        } else if ((inst & 0x7F) == 0x17) {
            // AUIPC
            inst = base::le32(buf + i);
            std::uint32_t inst2;
            if ((inst & 0xE80) != 0) {
                // rd is neither x0 nor x2: a "fake" pair, stored without conversion.
                inst2 = base::le32(buf + i + 4);
                // Tests that the second word uses the target register of the AUIPC as its base and
                // has 11 in its two lowest bits, as a 4-byte instruction does. If not, the two do
                // not belong together and stay unchanged.
                if ((((inst << 8) ^ (inst2 - 3)) & 0xF8003) != 0) {
                    i += 6 - 2;
                    continue;
                }
                std::uint32_t addr = (inst & 0xFFFFF000) + (inst2 >> 20);
                inst = 0x17 | (2 << 7) | (inst2 << 12);
                inst2 = addr;
            } else {
                // The upper 20 bits of the first word hold the low 20 bits of the original second
                // instruction, and its base register sits in the top five.
                const std::uint32_t inst2_rs1 = inst >> 27;
                // One comparison for two tests. The shift leaves zero only if the low 14 bits are
                // 0x3117; any other value is at least 1 << 18 and so above the mask. With zero,
                // the test still skips when the saved register is x0 or x2, because the right side
                // is then zero too.
                if (((inst - 0x3117) << 18) >= (inst2_rs1 & 0x1D)) {
                    i += 4 - 2;
                    continue;
                }
                // The address was stored with its high byte first, unlike the instructions around
                // it.
                std::uint32_t addr = base::be32(buf + i + 4);
                addr -= now + static_cast<std::uint32_t>(i);
                inst2 = (inst >> 12) | (addr << 20);
                // The low 12 bits go into the second instruction, which takes them as signed, so
                // 0x800 is added to round the upper part. For 0x1800 the upper part becomes 0x2000
                // and the lower counts as -0x800, which adds up again.
                inst = 0x17 | (inst2_rs1 << 7) | ((addr + 0x800) & 0xFFFFF000);
            }
            store32le(buf + i, inst);
            store32le(buf + i + 4, inst2);
            i += 8 - 2;
        }
    }
    return i;
}

// The RISC-V filter (liblzma has it only from 5.6 on).
class RiscvStream final : public ByteStream {
public:
    // now_ is the stream position of the first byte in buf_, beginning at the start offset from
    // the coder's properties. It counts in 32 bits and wraps, like the addresses it is subtracted
    // from.
    RiscvStream(std::unique_ptr<ByteStream> in, std::uint64_t size, std::uint32_t start)
        : in_(std::move(in)), buf_(kInBuf), left_(size), now_(start) {}

    SzResult<std::size_t> read(char* out, std::size_t len) override {
        if (left_ == 0 || len == 0) return 0;
        while (start_ == done_) {
            if (eof_) return std::unexpected(data_error("unexpected end of data"));
            // All converted bytes have been handed out here. The unconverted rest moves to the
            // front, and now_ advances by the same amount so that it still fits buf_[0].
            std::memmove(buf_.data(), buf_.data() + done_, filled_ - done_);
            now_ += static_cast<std::uint32_t>(done_);
            filled_ -= done_;
            start_ = done_ = 0;
            ZORVIK_TRY_ASSIGN(auto n, in_->read(reinterpret_cast<char*>(buf_.data()) + filled_, buf_.size() - filled_));
            if (n == 0) {
                // The last few bytes stay as they are.
                eof_ = true;
                // The rest is released as it is, and the loop ends if there was any. With nothing
                // left, the next round reports the end of data.
                done_ = filled_;
                continue;
            }
            filled_ += n;
            done_ = riscv_decode(now_, buf_.data(), filled_);
        }
        std::size_t n = std::min({len, done_ - start_, static_cast<std::size_t>(std::min<std::uint64_t>(left_, SIZE_MAX))});
        std::memcpy(out, buf_.data() + start_, n);
        start_ += n;
        left_ -= n;
        return n;
    }

private:
    std::unique_ptr<ByteStream> in_;
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0, done_ = 0, filled_ = 0;
    bool eof_ = false;
    std::uint64_t left_;
    std::uint32_t now_;
};

}  // namespace

// Gives the dictionary size written in the coder's properties, or 0 when there is none to read:
// another method, properties of the wrong length, or an LZMA2 byte above 40.
std::uint64_t lzma_dictionary_size(const Coder& c) {
    if (c.method == method::kLzma2 && c.props.size() == 1) {
        const unsigned b = static_cast<std::uint8_t>(c.props[0]);
        if (b > 40) return 0;
        // The byte stands for 2 or 3 times a power of two: 24 gives 2 << 23 = 16 MiB, 25 gives 3
        // << 23 = 24 MiB, and 40 is the special value of 4 GiB less one byte.
        return b == 40 ? 0xffffffffull : (2ull | (b & 1)) << (b / 2 + 11);
    }
    if (c.method == method::kLzma && c.props.size() >= 5) {
        // The first property byte holds the literal and position settings; the dictionary size
        // follows in four bytes, low byte first.
        return base::le32(reinterpret_cast<const std::uint8_t*>(c.props.data()) + 1);
    }
    return 0;
}

namespace {

// An LZMA or LZMA2 decoder over `input`, its dictionary within the limits.
SzResult<std::unique_ptr<ByteStream>> lzma_decoder(const Coder& coder, std::unique_ptr<ByteStream> input,
                                                   std::uint64_t out_size, const ReadLimits& limits) {
    lzma_filter filters[2];
    filters[0].id = coder.method == method::kLzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2;
    filters[0].options = nullptr;
    filters[1].id = LZMA_VLI_UNKNOWN;
    filters[1].options = nullptr;
    const std::string& props = coder.props;
    // lzma_dictionary_size gives 0 for such a byte, which would pass the limit below, so it is
    // refused first.
    if (coder.method == method::kLzma2 && props.size() == 1 && static_cast<std::uint8_t>(props[0]) > 40) {
        return std::unexpected(data_error("bad LZMA2 properties"));
    }
    // Checked before liblzma allocates anything, with a message that names the size. The test of
    // the whole decoder's memory below covers what is needed besides the dictionary.
    if (const std::uint64_t dict = lzma_dictionary_size(coder); dict > limits.max_decoder_memory) {
        return std::unexpected(data_error(fmt::format("{} dictionary of {} bytes is above the limit of {} bytes",
                                                      method_name(coder.method), dict, limits.max_decoder_memory)));
    }
    if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const std::uint8_t*>(props.data()),
                               props.size()) != LZMA_OK) {
        return std::unexpected(data_error(fmt::format("bad properties of {}", method_name(coder.method))));
    }
    // lzma_properties_decode allocates the options with malloc and leaves them to the caller. This
    // frees them on each way out, including the early returns.
    struct Freer {
        void* p;
        ~Freer() { std::free(p); }
    } freer{filters[0].options};
    std::uint64_t mem = lzma_raw_decoder_memusage(filters);
    if (mem == UINT64_MAX || mem > limits.max_decoder_memory) {
        return std::unexpected(data_error(fmt::format("decoder needs more than {} bytes of memory",
                                                      limits.max_decoder_memory)));
    }
    auto s = std::make_unique<LzmaStream>(std::move(input), out_size);
    ZORVIK_TRY(s->init(filters));
    return s;
}

// Builds the decoders of one block from its coder graph.
class ChainBuilder {
public:
    // The graph numbers inputs and outputs through all coders of the block, so the two base lists
    // hold the number of each coder's first input and output. The builder keeps references only
    // and is meant to live for one build.
    ChainBuilder(const PackSource& source, const Archive& archive, const Folder& folder, const std::string& password,
                 const ReadLimits& limits)
        : source_(source), archive_(archive), folder_(folder), password_(password), limits_(limits) {
        std::uint32_t in = 0;
        std::uint32_t out = 0;
        for (const auto& c : folder.coders) {
            in_base_.push_back(in);
            out_base_.push_back(out);
            in += c.num_in;
            out += c.num_out;
        }
    }

    SzResult<std::unique_ptr<ByteStream>> build_coder(std::uint32_t c) {
        // build_coder and input_of call each other along the bind pairs. Pairs that form a ring
        // would never reach a packed stream, and this limit ends them with an error.
        if (++depth_ > 64) return std::unexpected(data_error("coder chain too deep"));
        const Coder& coder = folder_.coders[c];
        if (coder.num_in != 1 || coder.num_out != 1) {
            return std::unexpected(data_error(fmt::format("unsupported method: {}", method_name(coder.method))));
        }
        // unpack_sizes goes by output number, not by coder number.
        std::uint64_t out_size = folder_.unpack_sizes[out_base_[c]];
        const std::string& id = coder.method;
        if (id == method::kLzma || id == method::kLzma2) return build_lzma(coder, c, out_size);
        // PPMd comes before the general input_of call because it is handed its packed stream
        // directly and needs no decoder in front.
        if (id == method::kPpmd) return build_ppmd(coder, c, out_size);
        auto input = input_of(c);
        if (!input) return input;
        if (is_filter(id)) return build_filter(coder, std::move(*input), out_size);
        if (id == method::kCopy) return std::make_unique<CopyStream>(std::move(*input), out_size);
        if (id == method::kBzip2) {
            auto s = std::make_unique<Bzip2Stream>(std::move(*input), out_size);
            if (!s->ok()) return std::unexpected(data_error("cannot start the BZip2 decoder"));
            return s;
        }
        if (id == method::kDeflate) {
            auto s = std::make_unique<InflateStream>(std::move(*input), out_size);
            if (!s->ok()) return std::unexpected(data_error("cannot start the Deflate decoder"));
            return s;
        }
        if (id == method::kAes) return build_aes(coder, std::move(*input), out_size);
        return std::unexpected(data_error(fmt::format("unsupported method: {}", method_name(id))));
    }

private:
    // The packed stream index feeding coder c directly, if one does.
    std::optional<std::size_t> packed_input(std::uint32_t c) const {
        for (std::size_t k = 0; k < folder_.packed_in.size(); ++k) {
            if (folder_.packed_in[k] == in_base_[c]) return k;
        }
        return std::nullopt;
    }

    // The stream feeding the single input of coder c.
    SzResult<std::unique_ptr<ByteStream>> input_of(std::uint32_t c) {
        std::uint32_t in = in_base_[c];
        // A bind pair says which output feeds this input. Take a branch filter as coder 0 and LZMA
        // as coder 1, with input 0 bound to output 1: the search finds coder 1 and builds it.
        // Input 1 is in no pair and comes from a packed stream.
        for (const auto& b : folder_.binds) {
            if (b.in_index != in) continue;
            for (std::uint32_t k = 0; k < folder_.coders.size(); ++k) {
                if (b.out_index >= out_base_[k] && b.out_index < out_base_[k] + folder_.coders[k].num_out) {
                    return build_coder(k);
                }
            }
            return std::unexpected(data_error("bad bind pair"));
        }
        if (auto k = packed_input(c)) {
            // packed_in counts from the block's own first stream, while the offsets and sizes are
            // kept for the whole archive.
            std::uint64_t p = folder_.first_pack + *k;
            if (p >= archive_.pack_sizes.size()) return std::unexpected(data_error("bad packed stream index"));
            return std::make_unique<PackedStream>(source_, archive_.pack_offsets[p], archive_.pack_sizes[p]);
        }
        return std::unexpected(data_error("coder input is not connected"));
    }

    SzResult<std::unique_ptr<ByteStream>> build_filter(const Coder& coder, std::unique_ptr<ByteStream> input,
                                                       std::uint64_t out_size) {
        const std::string& props = coder.props;
        if (coder.method == method::kRiscv) {
            // Without properties the addresses count from 0; four bytes give another start, and
            // any other length is an error.
            std::uint32_t start = 0;
            if (props.size() == 4)
                start = base::le32(reinterpret_cast<const std::uint8_t*>(props.data()));
            else if (!props.empty()) return std::unexpected(data_error("bad properties of RISCV"));
            return std::make_unique<RiscvStream>(std::move(input), out_size, start);
        }
        lzma_filter filter{lzma_filter_id(coder.method), nullptr};
        if (filter.id == LZMA_VLI_UNKNOWN) {
            return std::unexpected(data_error(fmt::format("unsupported method: {}", method_name(coder.method))));
        }
        // 7z stores the branch filters without properties (or with a start
        // offset), Delta with its distance byte.
        if (lzma_properties_decode(&filter, nullptr, reinterpret_cast<const std::uint8_t*>(props.data()),
                                   props.size()) != LZMA_OK) {
            return std::unexpected(data_error(fmt::format("bad properties of {}", method_name(coder.method))));
        }
        auto s = std::make_unique<LzmaFilterStream>(std::move(input), out_size);
        auto started = s->init(filter);
        // The options are needed only while init runs, so they are freed before its result is
        // looked at and both outcomes are covered.
        std::free(filter.options);
        if (!started) return std::unexpected(started.error());
        return s;
    }

    // PPMd runs in libarchive, handed this coder alone over its packed stream.
    SzResult<std::unique_ptr<ByteStream>> build_ppmd(const Coder& coder, std::uint32_t c, std::uint64_t out_size) {
        // libarchive is given the packed bytes as they lie in the archive, so PPMd fed by another
        // coder, such as AES, cannot be handled here.
        auto k = packed_input(c);
        if (!k) return std::unexpected(data_error(fmt::format("unsupported method: encrypted {}", method_name(coder.method))));
        // A block of one coder, whose only input has number 0. first_pack therefore has to point
        // straight at the stream that fed the coder in the real block.
        Folder one;
        one.coders = {coder};
        one.packed_in = {0};
        one.unpack_sizes = {out_size};
        one.first_pack = folder_.first_pack + *k;
        return open_block_through_libarchive(source_, archive_, one, password_, limits_);
    }

    SzResult<std::unique_ptr<ByteStream>> build_lzma(const Coder& coder, std::uint32_t c, std::uint64_t out_size) {
        auto input = input_of(c);
        if (!input) return input;
        return lzma_decoder(coder, std::move(*input), out_size, limits_);
    }

    SzResult<std::unique_ptr<ByteStream>> build_aes(const Coder& coder, std::unique_ptr<ByteStream> input,
                                                    std::uint64_t out_size) {
        const std::string& p = coder.props;
        if (p.empty()) return std::unexpected(data_error("bad AES properties"));
        unsigned b0 = static_cast<std::uint8_t>(p[0]);
        // The low six bits give the rounds as a power of two; the top two bits tell whether salt
        // and IV sizes follow.
        unsigned cycles = b0 & 0x3f;
        std::string salt;
        std::string iv;
        if ((b0 & 0xc0) != 0) {
            if (p.size() < 2) return std::unexpected(data_error("bad AES properties"));
            unsigned b1 = static_cast<std::uint8_t>(p[1]);
            // Each size is one flag bit of the first byte plus half of the second byte. For 0x53
            // 0x07 the rounds are 2^19, the salt is empty and the IV has 1 + 7 = 8 bytes, so the
            // properties have to be 10 bytes long.
            std::size_t salt_size = ((b0 >> 7) & 1) + (b1 >> 4);
            std::size_t iv_size = ((b0 >> 6) & 1) + (b1 & 0x0f);
            if (p.size() != 2 + salt_size + iv_size) return std::unexpected(data_error("bad AES properties"));
            salt = p.substr(2, salt_size);
            iv = p.substr(2 + salt_size, iv_size);
        }
        // Each step doubles the work, so the limit keeps an archive from tying up the reader for
        // very long. 0x3f is let through because it stands for a key made without hashing.
        if (cycles > 24 && cycles != 0x3f) {
            return std::unexpected(data_error(fmt::format("AES key derivation of 2^{} rounds is above the limit", cycles)));
        }
        // Asked only after the properties have been checked, so damaged ones are reported as such
        // and do not lead to a question for a password.
        if (password_.empty()) {
            return std::unexpected(SzError{SzErrorKind::PasswordRequired, "a password is required"});
        }
        // The IV read above has at most 1 + 15 = 16 bytes, so this only fills a shorter one with
        // zeros and cuts nothing off.
        iv.resize(16, '\0');
        std::string key = derive_aes_key(utf8_to_utf16le(password_), salt, cycles);
        auto s = std::make_unique<AesStream>(std::move(input), out_size);
        if (!s->init(key, iv)) return std::unexpected(data_error("cannot start AES decryption"));
        return s;
    }

    const PackSource& source_;
    const Archive& archive_;
    const Folder& folder_;
    const std::string& password_;
    const ReadLimits& limits_;
    std::vector<std::uint32_t> in_base_;
    std::vector<std::uint32_t> out_base_;
    int depth_ = 0;
};

// BCJ2 and other coders with several inputs or outputs do not fit a chain of streams with one
// input each, so the whole block goes to libarchive.
bool needs_libarchive(const Folder& folder) {
    for (const auto& c : folder.coders) {
        if (c.method == method::kBcj2 || c.num_in != 1 || c.num_out != 1) return true;
    }
    return false;
}

}  // namespace

// Reads at a given offset and leaves the file position alone, so readers can share one descriptor.
// It may return fewer bytes than asked, and 0 at the end of the file.
SzResult<std::size_t> FdPackSource::pread(char* buf, std::size_t len, std::uint64_t offset) const {
    for (;;) {
        ssize_t n = ::pread(fd_, buf, len, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(SzError::other(fmt::format("read archive: {}", base::last_os_error_text())));
    }
}

SzResult<std::size_t> MemoryPackSource::pread(char* buf, std::size_t len, std::uint64_t offset) const {
    // An offset at or behind the end gives 0, like the end of a file; this also keeps the
    // subtraction below from wrapping.
    if (offset >= bytes_.size()) return 0;
    std::size_t n = std::min<std::size_t>(len, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, n);
    return n;
}

// Gives the 32-byte AES key for a password and salt, taken from the cache when the same three
// values were used before. The lock is not held while hashing, so two threads may work out the
// same key at once; emplace then keeps the first, and both results are equal.
std::string derive_aes_key(const std::string& utf16_password, std::string_view salt, unsigned cycles) {
    static std::mutex mutex;
    static std::map<KeyCacheKey, std::string> cache;
    KeyCacheKey ck{utf16_password, std::string(salt), cycles};
    {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(ck); it != cache.end()) return it->second;
    }
    std::string key(32, '\0');
    // The special value for no hashing: salt and password are the key itself, cut to 32 bytes or
    // filled up with zeros.
    if (cycles == 0x3f) {
        std::string k = std::string(salt) + utf16_password;
        std::memcpy(key.data(), k.data(), std::min<std::size_t>(32, k.size()));
    } else {
        // The cipher that the key is for, made ready meanwhile.
        std::jthread prepare;
        // The jthread joins when this branch is left, so the cipher is ready once the hashing
        // branch is done.
        try {
            prepare = std::jthread([] { (void)aes_256_cbc(); });
        } catch (const std::system_error&) {
            // No thread: the first decryption fetches it.
        }
        SHA256_CTX ctx;
        SHA256_Init(&ctx);
        const std::uint64_t rounds = std::uint64_t{1} << cycles;
        // Each round hashes salt, password and a 64-bit counter; many rounds
        // go to the hash at once (one call per round costs more than the
        // hashing), a batch small enough to stay in the first-level cache
        // while its counters are written and hashed.
        const std::string round = std::string(salt) + utf16_password + std::string(8, '\0');
        // With ten characters and no salt a round has 20 + 8 = 28 bytes and 146 of them fit. 2^19
        // = 524288 rounds then take 3592 batches, the last with 2 rounds. A round above 4096 bytes
        // still gets a batch of one.
        const std::size_t per_batch = std::max<std::size_t>(1, 4096 / round.size());
        std::string batch;
        for (std::size_t k = 0; k < per_batch; ++k) batch += round;
        for (std::uint64_t first = 0; first < rounds; first += per_batch) {
            const std::uint64_t count = std::min<std::uint64_t>(per_batch, rounds - first);
            // Salt and password stay in the batch from one pass to the next; only the eight
            // counter bytes at the end of each round are written anew.
            char* counter = batch.data() + round.size() - 8;
            for (std::uint64_t i = first; i < first + count; ++i, counter += round.size()) {
                // The counter is hashed with its low byte first on any machine, so a big-endian
                // one has to swap it.
                const std::uint64_t le = std::endian::native == std::endian::little ? i : std::byteswap(i);
                std::memcpy(counter, &le, 8);
            }
            SHA256_Update(&ctx, batch.data(), static_cast<std::size_t>(count) * round.size());
        }
        SHA256_Final(reinterpret_cast<unsigned char*>(key.data()), &ctx);
    }
    std::lock_guard lock(mutex);
    // Emptied as a whole when it grows too large, which keeps it to at most 65 keys without
    // tracking their use.
    if (cache.size() > 64) cache.clear();
    cache.emplace(std::move(ck), key);
    return key;
}

SzResult<std::unique_ptr<ByteStream>> open_block(const PackSource& source, const Archive& archive,
                                                 std::uint32_t folder_index, const std::string& password,
                                                 const ReadLimits& limits) {
    if (folder_index >= archive.folders.size()) return std::unexpected(data_error("no such block"));
    const Folder& folder = archive.folders[folder_index];
    auto main = folder.main_out();
    if (!main) return std::unexpected(data_error("block has no main output"));
    std::unique_ptr<ByteStream> stream;
    if (needs_libarchive(folder)) {
        auto s = open_block_through_libarchive(source, archive, folder, password, limits);
        if (!s) return s;
        stream = std::move(*s);
    } else {
        // The main output is a number across all coders. The loop adds up the outputs to find the
        // coder whose range contains it, and the chain is built backwards from there.
        std::uint32_t out = 0;
        std::optional<std::uint32_t> coder;
        for (std::uint32_t c = 0; c < folder.coders.size(); ++c) {
            if (*main >= out && *main < out + folder.coders[c].num_out) coder = c;
            out += folder.coders[c].num_out;
        }
        if (!coder) return std::unexpected(data_error("block has no main output"));
        ChainBuilder builder(source, archive, folder, password, limits);
        auto s = builder.build_coder(*coder);
        if (!s) return s;
        stream = std::move(*s);
    }
    // Put outermost, so it checks the final output of the block, whichever way it was decoded.
    if (folder.crc) stream = std::make_unique<CrcCheckStream>(std::move(stream), folder.unpack_size(), *folder.crc);
    return stream;
}

MemberReader::MemberReader(ByteStream& block, const Archive& archive, const FileEntry& file, bool encrypted)
    : block_(block), archive_(archive), file_(file), remaining_(file.size), encrypted_(encrypted) {}

// Continues from an earlier result, so data may come in pieces; start with 0. zlib takes a 32-bit
// length, hence the steps of at most 1 GiB.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len) {
    const auto* at = static_cast<const Bytef*>(data);
    while (len > 0) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(len, 1u << 30));
        crc = static_cast<std::uint32_t>(::crc32(crc, at, n));
        at += n;
        len -= n;
    }
    return crc;
}

SzError blame_key(SzError e, bool encrypted) {
    // Data of an encrypted block that does not check out: most likely the key.
    if (encrypted && e.kind == SzErrorKind::Other) {
        e.kind = SzErrorKind::WrongPassword;
        e.text += " (wrong password?)";
    }
    return e;
}

SzError MemberReader::blame(SzError e) const { return blame_key(std::move(e), encrypted_); }

// Finds the places where an LZMA2 block can be decoded on its own, by reading the chunk headers
// without unpacking anything. An empty result means that the block cannot be split, is too small,
// or has headers that could not be read or do not add up.
std::vector<Lzma2Part> lzma2_parts(const PackSource& source, const Archive& archive, std::uint32_t folder_index,
                                   std::uint64_t min_unpack) {
    if (folder_index >= archive.folders.size()) return {};
    const Folder& folder = archive.folders[folder_index];
    // A lone LZMA2 coder over one packed stream; a CRC of the whole block
    // is checked only by a decode from its start.
    if (folder.coders.size() != 1 || folder.coders[0].method != method::kLzma2 || folder.packed_in.size() != 1 ||
        folder.crc || folder.unpack_sizes.size() != 1 || folder.first_pack >= archive.pack_offsets.size()) {
        return {};
    }
    const std::uint64_t total = folder.unpack_sizes[0];
    // Two parts of at least min_unpack bytes do not fit into less than twice that.
    if (total < 2 * min_unpack) return {};
    const std::uint64_t base = archive.pack_offsets[folder.first_pack];
    const std::uint64_t packed = archive.pack_sizes[folder.first_pack];
    std::vector<Lzma2Part> parts;
    std::uint64_t at = 0;
    std::uint64_t unpacked = 0;
    // at and unpacked count from the start of the block, in packed and decoded bytes. Each round
    // reads one header and jumps over the chunk's data to the next.
    for (;;) {
        std::uint8_t h[6];
        auto n = source.pread(reinterpret_cast<char*>(h), sizeof h, base + at);
        if (!n || *n == 0) return {};
        const std::uint8_t control = h[0];
        if (control == 0) break;
        std::uint64_t head = 0;
        std::uint64_t data = 0;
        std::uint64_t out = 0;
        if (control == 1 || control == 2) {
            if (*n < 3) return {};
            // A stored chunk has one size for both sides, less one, behind its control byte.
            head = 3;
            data = out = ((std::uint64_t{h[1]} << 8) | h[2]) + 1;
        } else if (control >= 0x80) {
            if (*n < 5) return {};
            head = control >= 0xc0 ? 6 : 5;
            // The low five bits of the control byte are the top bits of the decoded size. For e0
            // ff ff 12 33 the chunk decodes to 65536 bytes and has 0x1234 = 4660 bytes of data.
            // From 0xc0 on, a property byte makes the header 6 bytes long.
            out = ((std::uint64_t{control & 0x1fu} << 16) | (std::uint64_t{h[1]} << 8) | h[2]) + 1;
            data = ((std::uint64_t{h[3]} << 8) | h[4]) + 1;
        } else {
            return {};
        }
        // A chunk that resets the dictionary and sets the properties
        // starts a part that decodes without what came before.
        if (control >= 0xe0 && (parts.empty() || unpacked - parts.back().unpack_start >= min_unpack)) {
            // A new part ends the one before it. Resets that come sooner than min_unpack after the
            // last start are passed over and stay inside the current part.
            if (!parts.empty()) parts.back().pack_size = at - parts.back().pack_offset;
            parts.push_back({at, 0, unpacked, 0});
        }
        // The first chunk did not start a part, so the beginning of the block would belong to
        // none.
        if (parts.empty()) return {};
        at += head + data;
        unpacked += out;
        if (at > packed || unpacked > total) return {};
    }
    // The chunks have to add up to exactly the size in the index, and a single part is no better
    // than an ordinary decode.
    if (unpacked != total || parts.size() < 2) return {};
    parts.back().pack_size = at - parts.back().pack_offset;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Each part reaches up to the start of the next, so together they cover the block without
        // gaps. The packed offsets become positions in the archive only here, after all sums are
        // done.
        const std::uint64_t end = i + 1 < parts.size() ? parts[i + 1].unpack_start : total;
        parts[i].unpack_size = end - parts[i].unpack_start;
        parts[i].pack_offset += base;
    }
    return parts;
}

// Decodes one result of lzma2_parts as if it were a block of its own. The packed range has no end
// mark, so the decoder stops by the part's unpack_size.
SzResult<std::unique_ptr<ByteStream>> open_lzma2_part(const PackSource& source, const Archive& archive,
                                                      std::uint32_t folder, const Lzma2Part& part,
                                                      const ReadLimits& limits) {
    if (folder >= archive.folders.size() || archive.folders[folder].coders.empty()) {
        return std::unexpected(data_error("no such block"));
    }
    return lzma_decoder(archive.folders[folder].coders[0],
                        std::make_unique<PackedStream>(source, part.pack_offset, part.pack_size), part.unpack_size,
                        limits);
}

// Fills the buffer as far as the entry goes, collecting short reads of the block, so less than len
// comes back only at the end of the entry.
SzResult<std::size_t> MemberReader::read(char* buf, std::size_t len) {
    if (remaining_ == 0) {
        ZORVIK_TRY(finish());
        return 0;
    }
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, remaining_));
    std::size_t got = 0;
    while (got < want) {
        auto n = block_.read(buf + got, want - got);
        if (!n) return std::unexpected(blame(n.error()));
        if (*n == 0) {
            return std::unexpected(blame(data_error(fmt::format("unexpected end of data in {}", archive_.name(file_)))));
        }
        got += *n;
    }
    crc_ = crc32_update(crc_, buf, got);
    remaining_ -= got;
    // The checksum is tested together with the last bytes. On a mismatch this call fails even
    // though the bytes are already in buf, so a caller sees the error before it takes the entry as
    // complete.
    if (remaining_ == 0) {
        ZORVIK_TRY(finish());
    }
    return got;
}

SzResult<void> MemberReader::finish() {
    if (finished_) return {};
    // Set before the test, so the checksum is judged once, however often finish is called.
    finished_ = true;
    if (file_.has_crc && crc_ != file_.crc) {
        return std::unexpected(blame(data_error(fmt::format("CRC mismatch in {}", archive_.name(file_)))));
    }
    return {};
}

// Reads what the visitor left, which moves the shared block to the start of the next entry and
// also tests the checksum of data nobody asked for.
SzResult<void> MemberReader::skip_rest() {
    if (remaining_ == 0) return finish();
    std::vector<char> buf(1 << 16);
    while (remaining_ > 0) {
        ZORVIK_TRY(read(buf.data(), buf.size()));
    }
    return finish();
}

SzResult<void> MemberReader::pass_over(const std::function<bool()>& stop) {
    // Marking the entry as finished beforehand turns off its checksum test, so data that is only
    // passed over does not fail for that reason; decoding errors still come through.
    finished_ = true;
    std::vector<char> buf(1 << 16);
    while (remaining_ > 0) {
        // Asked once per 64 KiB. The error does not go through blame, so cancelling is not
        // mistaken for a wrong password.
        if (stop && stop()) return std::unexpected(SzError::other("cancelled"));
        ZORVIK_TRY(read(buf.data(), buf.size()));
    }
    return {};
}

// Decodes one block once and gives its entries to visit in archive order. The visitor may read
// all, a part or nothing of an entry; the rest is read here. If it returns false, the walk ends
// with success and the remaining data is neither decoded nor checked.
SzResult<void> walk_block(const PackSource& source, const Archive& archive, std::uint32_t folder_index,
                          const std::string& password, const MemberVisitor& visit, const ReadLimits& limits) {
    if (folder_index >= archive.folders.size()) return std::unexpected(data_error("no such block"));
    const Folder& folder = archive.folders[folder_index];
    // Without a password there is no key to blame, so errors keep their own kind.
    const bool encrypted = folder.uses(method::kAes) && !password.empty();
    ZORVIK_TRY_ASSIGN(auto block, open_block(source, archive, folder_index, password, limits));
    std::uint32_t seen = 0;
    // Entries of other blocks and entries without data are passed over, and the search ends once
    // all entries of this block were seen.
    for (std::uint32_t i = folder.first_file; i < archive.files.size() && seen < folder.file_count; ++i) {
        const FileEntry& f = archive.files[i];
        if (!f.has_stream || f.folder != folder_index) continue;
        ++seen;
        MemberReader reader(*block, archive, f, encrypted);
        ZORVIK_TRY_ASSIGN(auto go_on, visit(i, reader));
        if (!go_on) return {};
        ZORVIK_TRY(reader.skip_rest());
    }
    return {};
}

}  // namespace zorvik::sevenvane
