/*
 * Writes a 7z archive front to back: 32 bytes are left free at the start, each non-empty file
 * becomes a block of its own, the header follows the blocks, and the start header is filled in
 * last. add_file runs the data through encode_block, which compresses, optionally encrypts,
 * writes, and records a folder and its packed size. header_bytes later turns these records and the
 * item lists into the header, relying on folders and items with data being in the same order.
 * finish must therefore come after the last item. TempArchive supplies a temporary file next to
 * the target and renames it into place on commit.
 */
#include "sevenz_writer.hpp"

#include <fcntl.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "sevenz_decode.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/bytes.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/plugin_protocol/runtime.hpp"

namespace zorvik::sevenvane {
namespace {

// Size of the buffers for input, encoder output and, with some slack, ciphertext.
constexpr std::size_t kChunk = 1 << 20;
constexpr unsigned kKeyCycles = 19;  // 2^19 SHA-256 rounds, as other writers use

// Writes the variable-length integer of the 7z header: the low bytes follow in little-endian
// order, and the bits left over in the first byte hold the top of the value. For 0x1234 one extra
// byte is enough, so the first byte is 0x80 | 0x12 = 0x92 and 0x34 follows.
void put_number(std::string& out, std::uint64_t v) {
    // First byte: as many leading 1 bits as extra bytes follow.
    int extra = 0;
    while (extra < 8 && v >= (std::uint64_t{1} << (7 * (extra + 1)))) ++extra;
    // From 2^56 on the first byte has no room for value bits, so it is 0xff and all eight bytes
    // follow.
    if (extra == 8) {
        out += static_cast<char>(0xff);
        for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
        return;
    }
    // The shift leaves `extra` one bits at the top of the low byte; the cast drops the rest. With
    // extra = 0 this gives 0, and the value itself fills the byte.
    std::uint8_t first = static_cast<std::uint8_t>(0xff00 >> extra);
    first |= static_cast<std::uint8_t>(v >> (8 * extra));
    out += static_cast<char>(first);
    for (int i = 0; i < extra; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}


// Packs the flags with the first one in the highest bit. A last partial byte is shifted up and
// filled with zeros: 1, 0, 1 becomes 0xa0.
void put_bits(std::string& out, const std::vector<bool>& bits) {
    std::uint8_t b = 0;
    int n = 0;
    for (bool bit : bits) {
        b = static_cast<std::uint8_t>(b << 1 | (bit ? 1 : 0));
        if (++n == 8) {
            out += static_cast<char>(b);
            b = 0;
            n = 0;
        }
    }
    if (n > 0) out += static_cast<char>(b << (8 - n));
}

// Loops because getrandom may return fewer bytes than asked or be interrupted by a signal. Any
// other failure ends in abort_plugin with the given text, so callers get no error to check.
std::string random_bytes(std::size_t n, const char* failure) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) plugin_protocol::abort_plugin(failure);
        got += static_cast<std::size_t>(r);
    }
    return out;
}

// Takes its text from the last OS error, so it has to be called before anything else can change
// errno.
SzError io_error(const char* what) { return SzError::other(fmt::format("{}: {}", what, base::last_os_error_text())); }

// liblzma's multi-threaded encoder writes .xz; its blocks hold independent
// LZMA2 streams, each starting with a dictionary reset. Their chunks one
// after the other (without the end marker of each but the last) are one raw
// LZMA2 stream, which is what a 7z block holds.
class XzToLzma2 {
public:
    // Appends the raw LZMA2 bytes found in `in` to `out`.
    bool feed(const std::uint8_t* in, std::size_t n, std::string& out) {
        // All progress is kept in the members, so the input may be cut at any byte, even inside a
        // chunk header; the next call goes on from there.
        std::size_t i = 0;
        while (i < n) {
            switch (state_) {
            case State::StreamHeader:
            case State::BlockHeader:
            case State::Padding: {
                std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(need_, n - i));
                i += k;
                need_ -= k;
                if (need_ == 0) {
                    if (state_ == State::Padding || state_ == State::StreamHeader) {
                        state_ = State::BlockStart;
                    } else {
                        state_ = State::Control;
                    }
                }
                break;
            }
            case State::BlockStart: {
                // The first byte of a block header gives its size as (b + 1) * 4 bytes, itself
                // included. For b = 2 the header is 12 bytes, so 11 are still to be skipped, while
                // unpadded_ starts at the full 12.
                std::uint8_t b = in[i++];
                if (b == 0) {
                    state_ = State::Done;  // the index: nothing more of interest
                    break;
                }
                need_ = (static_cast<std::uint64_t>(b) + 1) * 4 - 1;
                unpadded_ = need_ + 1;
                state_ = State::BlockHeader;
                break;
            }
            case State::Control: {
                std::uint8_t c = in[i++];
                ++unpadded_;
                // A zero control byte ends the block's LZMA2 data. It is not copied, because a
                // reader would stop there and miss the blocks after it; encode_block adds a single
                // one at the very end.
                if (c == 0) {
                    // Blocks are padded to a multiple of four bytes: after 30 bytes two are
                    // skipped, after 32 none. This holds only as long as the encoder is set up
                    // with LZMA_CHECK_NONE, since a check field would come after the padding.
                    need_ = (4 - unpadded_ % 4) % 4;  // no check field follows
                    state_ = need_ == 0 ? State::BlockStart : State::Padding;
                    break;
                }
                header_.assign(1, static_cast<char>(c));
                // Control bytes 1 and 2 start an uncompressed chunk with a two-byte size. From
                // 0x80 on it is an LZMA chunk with two sizes of two bytes, plus a properties byte
                // when bits 5 and 6 hold 2 or 3. The values between are not valid LZMA2, and feed
                // fails on them.
                if (c == 1 || c == 2) {
                    header_need_ = 2;
                } else if (c >= 0x80) {
                    header_need_ = ((c >> 5) & 3) >= 2 ? 5 : 4;
                } else {
                    return false;
                }
                state_ = State::ChunkHeader;
                break;
            }
            case State::ChunkHeader: {
                header_ += static_cast<char>(in[i++]);
                ++unpadded_;
                if (--header_need_ > 0) break;
                auto u = [&](std::size_t k) { return static_cast<std::uint8_t>(header_[k]); };
                std::uint8_t c = u(0);
                // Sizes are stored big-endian and less one, so 01 00 ff announces 256 data bytes.
                // For an LZMA chunk bytes 1 and 2 belong to the unpacked size, so the packed size
                // is read from bytes 3 and 4.
                need_ = c < 0x80 ? (std::uint64_t{u(1)} << 8 | u(2)) + 1 : (std::uint64_t{u(3)} << 8 | u(4)) + 1;
                out += header_;
                state_ = State::ChunkData;
                break;
            }
            case State::ChunkData: {
                std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(need_, n - i));
                out.append(reinterpret_cast<const char*>(in + i), k);
                i += k;
                need_ -= k;
                unpadded_ += k;
                if (need_ == 0) state_ = State::Control;
                break;
            }
            case State::Done:
                i = n;
                break;
            }
        }
        return true;
    }

private:
    enum class State { StreamHeader, BlockStart, BlockHeader, Control, ChunkHeader, ChunkData, Padding, Done };
    State state_ = State::StreamHeader;
    // Bytes still to skip or copy in the current state; it starts with the 12 bytes of the .xz
    // stream header.
    std::uint64_t need_ = 12;
    // Length of the current block so far, header included, from which its padding is worked out.
    std::uint64_t unpadded_ = 0;
    std::string header_;
    int header_need_ = 0;
};

}  // namespace

// What the header has to say about one block. Both vectors are in the same order: the main coder
// first, then AES if the block is encrypted.
struct SevenzWriter::FolderOut {
    std::vector<std::pair<std::string, std::string>> coders;  // method, props; main coder first
    std::vector<std::uint64_t> unpack_sizes;                  // per coder output
};

// Maps the level to a liblzma preset. No value means the data is stored without compression;
// levels without a case of their own, such as 2, get preset 6.
std::optional<std::uint32_t> level_preset(int level) {
    switch (level) {
    case 0:
        return std::nullopt;
    case 1:
        return 1;
    case 3:
        return 9;
    default:
        return 6;
    }
}

SevenzWriter::SevenzWriter(int fd, WriterOptions options) : fd_(fd), options_(std::move(options)) {}
SevenzWriter::~SevenzWriter() = default;

SzResult<std::unique_ptr<SevenzWriter>> SevenzWriter::create(int fd, const WriterOptions& options) {
    // Leaves room for the 32-byte start header, which finish can only write once the place and
    // checksum of the header are known.
    if (::lseek(fd, 32, SEEK_SET) != 32) return std::unexpected(io_error("seek"));
    std::unique_ptr<SevenzWriter> w(new SevenzWriter(fd, options));
    if (options.encrypt) {
        w->salt_ = random_bytes(16, "Can't generate salt");
        // The key is derived once and shared by all blocks, as its 2^19 rounds are slow by design;
        // each block gets its own IV instead.
        w->key_ = derive_aes_key(utf8_to_utf16le(options.password), w->salt_, kKeyCycles);
    } else {
        // Names can't be encrypted without a key. finish relies on this: with encrypt_names set it
        // describes a block of exactly two coders.
        w->options_.encrypt_names = false;
    }
    return w;
}

SzResult<void> SevenzWriter::write(std::string_view bytes) {
    if (auto r = base::write_all(fd_, bytes); !r) {
        // write_all returns the error code as its result, while io_error reads errno.
        errno = r.error();
        return std::unexpected(io_error("write"));
    }
    offset_ += bytes.size();
    return {};
}

// Directories go into items_ between the files, but have no stream and so add no folder.
SzResult<void> SevenzWriter::add_dir(const ItemProps& item) {
    Item it;
    it.props = item;
    it.props.is_dir = true;
    items_.push_back(std::move(it));
    return {};
}

// Empty files are kept apart from the other items; header_bytes lists them after everything in
// items_.
void SevenzWriter::add_empty(const ItemProps& item) {
    Item it;
    it.props = item;
    it.props.is_dir = false;
    it.empty_file = true;
    empties_.push_back(std::move(it));
}

// Encodes everything `data` delivers into one new block; a read of 0 bytes is the end. `unpacked`
// and `crc` describe the plain data. If the first read is already empty, `any` stays false and
// nothing is written or recorded. A size_hint of 0 means the size is not known; the hint only
// tunes the encoder and does not limit how much is read.
SzResult<void> SevenzWriter::encode_block(const DataSource& data, std::uint64_t size_hint, bool compress,
                                          std::uint64_t& unpacked, std::uint32_t& crc, bool& any) {
    unpacked = 0;
    crc = 0;
    any = false;
    std::vector<char> in(kChunk);
    // The first chunk decides whether there is a block at all.
    ZORVIK_TRY_ASSIGN(auto first, data(in.data(), in.size()));
    if (first == 0) return {};
    any = true;
    const std::uint64_t start = offset_;
    auto folder = std::make_unique<FolderOut>();

    lzma_stream strm = LZMA_STREAM_INIT;
    // Frees the encoder on every way out, including the early error returns below.
    struct LzmaEnd {
        lzma_stream* s;
        ~LzmaEnd() { lzma_end(s); }
    } lzma_end_guard{&strm};
    std::string lzma_props;
    std::optional<XzToLzma2> from_xz;
    if (compress) {
        lzma_options_lzma opt;
        lzma_lzma_preset(&opt, level_preset(options_.level).value_or(6));
        // A dictionary no larger than the data keeps small files cheap.
        std::uint64_t expected = std::max<std::uint64_t>(size_hint, first);
        // The dictionary is doubled from 4 KiB until it covers the data or reaches the preset's
        // size: 100000 bytes end up with 128 KiB.
        std::uint32_t want = 4096;
        while (want < expected && want < opt.dict_size) want *= 2;
        // A full first chunk without a hint means that more may follow, so the preset's dictionary
        // is kept.
        if (first == in.size() && size_hint == 0) want = opt.dict_size;
        opt.dict_size = std::min(opt.dict_size, want);
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        // 16384 is the most threads liblzma accepts.
        const std::uint32_t threads = std::min<std::uint32_t>(options_.threads, 16384);
        if (options_.level >= 2 && threads > 1 && size_hint >= (2u << 20)) {
            // Independent blocks on several threads: each a share of the file,
            // at least 1 MiB and at most three dictionaries.
            lzma_mt mt{};
            mt.threads = threads;
            // With 8 threads a 40 MiB file is cut into blocks of 5 MiB. At preset 6, whose
            // dictionary is 8 MiB, a 400 MiB file on 4 threads would give 100 MiB each and is held
            // to 24 MiB.
            mt.block_size = std::clamp<std::uint64_t>((size_hint + threads - 1) / threads, 1u << 20,
                                                      3ull * opt.dict_size);
            mt.filters = filters;
            // XzToLzma2 expects no check field after a block. The header stores a CRC of the plain
            // data anyway.
            mt.check = LZMA_CHECK_NONE;
            if (lzma_stream_encoder_mt(&strm, &mt) != LZMA_OK) {
                return std::unexpected(SzError::other("cannot start the LZMA2 encoder"));
            }
            from_xz.emplace();
        } else if (lzma_raw_encoder(&strm, filters) != LZMA_OK) {
            return std::unexpected(SzError::other("cannot start the LZMA2 encoder"));
        }
        // Encoded after the dictionary size is settled, because these properties tell the reader
        // how large a dictionary to set up.
        std::uint32_t size = 0;
        lzma_properties_size(&size, &filters[0]);
        lzma_props.resize(size);
        lzma_properties_encode(&filters[0], reinterpret_cast<std::uint8_t*>(lzma_props.data()));
    }

    EVP_CIPHER_CTX* ctx = nullptr;
    struct CtxFree {
        EVP_CIPHER_CTX** c;
        ~CtxFree() {
            if (*c != nullptr) EVP_CIPHER_CTX_free(*c);
        }
    } ctx_guard{&ctx};
    std::string iv;
    if (options_.encrypt) {
        iv = random_bytes(16, "Can't generate IV");
        ctx = EVP_CIPHER_CTX_new();
        if (ctx == nullptr ||
            EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
            return std::unexpected(SzError::other("cannot start AES encryption"));
        }
        // Turns off OpenSSL's own padding. emit passes on whole 16-byte blocks only, so each
        // update returns as much as it was given and no final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }

    std::uint64_t coded = 0;  // output of the main coder
    std::string pending;      // encrypted side: bytes short of a whole block
    std::string enc(kChunk + 32, '\0');
    // The one way from the main coder to the file. `coded` counts bytes before encryption, and
    // what is short of a whole AES block waits in `pending`: with 10 bytes waiting and 30 new
    // ones, 32 are encrypted and 8 stay.
    auto emit = [&](const char* p, std::size_t n) -> SzResult<void> {
        coded += n;
        if (!options_.encrypt) return write(std::string_view(p, n));
        pending.append(p, n);
        std::size_t whole = pending.size() & ~std::size_t{15};
        if (whole == 0) return {};
        if (enc.size() < whole + 16) enc.resize(whole + 16);
        int outl = 0;
        if (EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(enc.data()), &outl,
                              reinterpret_cast<const unsigned char*>(pending.data()), static_cast<int>(whole)) != 1) {
            return std::unexpected(SzError::other("AES encryption failed"));
        }
        pending.erase(0, whole);
        return write(std::string_view(enc.data(), static_cast<std::size_t>(outl)));
    };

    std::vector<char> out(kChunk);
    std::string raw;
    std::size_t n = first;
    // Each round handles the chunk read in the round before. The round with n = 0 adds no data,
    // but lets the encoder finish.
    for (;;) {
        if (n > 0) {
            crc = crc32_update(crc, in.data(), n);
            unpacked += n;
        }
        const bool end = n == 0;
        if (!compress) {
            if (!end) {
                if (auto r = emit(in.data(), n); !r) return r;
            }
        } else {
            strm.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
            strm.avail_in = n;
            for (;;) {
                strm.next_out = reinterpret_cast<std::uint8_t*>(out.data());
                strm.avail_out = out.size();
                lzma_ret r = lzma_code(&strm, end ? LZMA_FINISH : LZMA_RUN);
                std::size_t produced = out.size() - strm.avail_out;
                if (produced > 0 && from_xz) {
                    raw.clear();
                    if (!from_xz->feed(reinterpret_cast<const std::uint8_t*>(out.data()), produced, raw)) {
                        return std::unexpected(SzError::other("LZMA2 encoder wrote an unexpected stream"));
                    }
                    if (!raw.empty()) {
                        if (auto e = emit(raw.data(), raw.size()); !e) return e;
                    }
                } else if (produced > 0) {
                    if (auto e = emit(out.data(), produced); !e) return e;
                }
                // While finishing, only LZMA_STREAM_END leaves this loop, because the encoder may
                // hold back more than one buffer of output.
                if (r == LZMA_STREAM_END) break;
                if (r != LZMA_OK) return std::unexpected(SzError::other("LZMA2 encoder failed"));
                // A completely filled output buffer may mean that more is waiting, so the chunk
                // counts as done only when its input is used up and output room is left.
                if (!end && strm.avail_in == 0 && strm.avail_out != 0) break;
            }
        }
        if (end) {
            if (from_xz) {
                // The end marker of the last block.
                const char end_marker = 0;
                // XzToLzma2 removed the marker of every block, so the joined stream needs one. The
                // raw encoder used otherwise writes its own.
                if (auto e = emit(&end_marker, 1); !e) return e;
            }
            break;
        }
        ZORVIK_TRY_ASSIGN(auto got, data(in.data(), in.size()));
        n = got;
    }
    if (options_.encrypt && !pending.empty()) {
        // Zero padding up to the block size; the reader stops at the coded size.
        std::string pad(16 - pending.size() % 16, '\0');
        // emit counts the padding too, so the count is put back afterwards. With 1005 coded bytes,
        // 3 zeros are added and 1008 bytes are written, but 1005 is recorded.
        std::uint64_t keep = coded;
        if (pending.size() % 16 != 0) {
            if (auto r = emit(pad.data(), pad.size()); !r) return r;
        }
        coded = keep;
    }

    std::string main_method = compress ? std::string(method::kLzma2) : std::string(method::kCopy);
    folder->coders.emplace_back(main_method, lzma_props);
    folder->unpack_sizes.push_back(unpacked);
    if (options_.encrypt) {
        std::string props;
        // The low six bits hold the cycle count and the top two say that a salt and an IV are
        // present: 19 | 0xc0 = 0xd3. The next byte holds both lengths less one, 0xff for 16 and
        // 16.
        props += static_cast<char>(kKeyCycles | 0xc0);
        props += static_cast<char>(((salt_.size() - 1) << 4) | (iv.size() - 1));
        props += salt_;
        props += iv;
        folder->coders.emplace_back(std::string(method::kAes), props);
        // The output of the AES coder is the input of the main coder, so its size is the coded
        // size without padding.
        folder->unpack_sizes.push_back(coded);
    }
    // folders_ and pack_sizes_ grow together, and only once a block is complete; header_bytes and
    // finish match them by position.
    folders_.push_back(std::move(folder));
    pack_sizes_.push_back(offset_ - start);
    return {};
}

SzResult<void> SevenzWriter::add_file(const ItemProps& item, const DataSource& data, std::uint64_t size_hint) {
    Item it;
    it.props = item;
    it.props.is_dir = false;
    bool any = false;
    const bool compress = level_preset(options_.level).has_value();
    if (auto r = encode_block(data, size_hint, compress, it.size, it.crc, any); !r) return r;
    // A file that turns out to have no data becomes an empty item, whatever its size hint said.
    if (!any) {
        add_empty(item);
        return {};
    }
    it.has_stream = true;
    items_.push_back(std::move(it));
    return {};
}

// Builds the whole plain header. Each section starts with an id byte and ends with a zero; the
// properties of the files carry their length before their data, so they are put together in a
// string of their own first.
std::string SevenzWriter::header_bytes() const {
    std::vector<const Item*> all;
    all.reserve(items_.size() + empties_.size());
    for (const auto& i : items_) all.push_back(&i);
    for (const auto& i : empties_) all.push_back(&i);

    std::string h;
    h += '\x01';  // header
    if (!folders_.empty()) {
        h += '\x04';  // main streams
        h += '\x06';  // pack info
        // Position of the first packed stream, counted from the end of the 32-byte start header.
        // The others follow without gaps, so their sizes are enough to find them.
        put_number(h, 0);
        put_number(h, pack_sizes_.size());
        h += '\x09';
        for (auto s : pack_sizes_) put_number(h, s);
        h += '\x00';
        h += '\x07';  // unpack info
        h += '\x0b';
        put_number(h, folders_.size());
        // Zero means that the folders are described right here and not in an additional stream.
        h += '\x00';
        for (const auto& f : folders_) {
            put_number(h, f->coders.size());
            for (const auto& [id, props] : f->coders) {
                // The low four bits hold the length of the coder id, and 0x20 says that properties
                // follow.
                std::uint8_t flags = static_cast<std::uint8_t>(id.size());
                if (!props.empty()) flags |= 0x20;
                h += static_cast<char>(flags);
                h += id;
                if (!props.empty()) {
                    put_number(h, props.size());
                    h += props;
                }
            }
            // Coder 0 takes its input from coder 1 (the decryption).
            if (f->coders.size() == 2) {
                put_number(h, 0);
                put_number(h, 1);
            }
        }
        h += '\x0c';
        // For an encrypted folder this writes two sizes, in the order in which its coders were
        // listed above.
        for (const auto& f : folders_) {
            for (auto s : f->unpack_sizes) put_number(h, s);
        }
        h += '\x00';
        h += '\x08';  // substreams: one per block, with its CRC
        h += '\x0a';
        // One means that every stream has a CRC. The loop below writes them in item order, which
        // is also the folder order, because add_file adds the item right after its folder.
        h += '\x01';
        for (const Item* i : all) {
            if (i->has_stream) base::put_le32(h, i->crc);
        }
        h += '\x00';
        h += '\x00';
    }
    if (!all.empty()) {
        h += '\x05';  // files
        put_number(h, all.size());
        // empty_stream has a bit for each item, empty_file only for those without a stream. A
        // file, a directory and an empty file give 0, 1, 1 (0x60) and then 0, 1 (0x40).
        std::vector<bool> empty_stream;
        std::vector<bool> empty_file;
        bool any_empty = false;
        for (const Item* i : all) {
            empty_stream.push_back(!i->has_stream);
            if (!i->has_stream) {
                any_empty = true;
                empty_file.push_back(!i->props.is_dir);
            }
        }
        if (any_empty) {
            std::string bits;
            put_bits(bits, empty_stream);
            h += '\x0e';
            put_number(h, bits.size());
            h += bits;
            // Without this property the items that have no stream are all read as directories, so
            // it is left out when there is no empty file.
            if (std::find(empty_file.begin(), empty_file.end(), true) != empty_file.end()) {
                bits.clear();
                put_bits(bits, empty_file);
                h += '\x0f';
                put_number(h, bits.size());
                h += bits;
            }
        }
        std::string names;
        // This zero says that the names are stored here; it counts towards the length of the
        // property.
        names += '\0';
        for (const Item* i : all) {
            // Directory names may end in slashes, which are cut off; a name that is just "/" is
            // kept.
            std::string n = i->props.name;
            while (n.size() > 1 && n.back() == '/') n.pop_back();
            names += utf8_to_utf16le(n);
            names += std::string(2, '\0');
        }
        h += '\x11';
        put_number(h, names.size());
        h += names;
        // Writes one kind of timestamp, or nothing if no item has it. When only some do, a bit per
        // item says which, and the values of just those follow. With the first and third of three
        // items set, the body is 00, a0, 00 and two 8-byte values: 19 bytes.
        auto put_times = [&](char id, auto get) {
            std::vector<bool> defined;
            bool any = false;
            bool every = true;
            for (const Item* i : all) {
                bool d = get(*i).has_value();
                defined.push_back(d);
                any |= d;
                every &= d;
            }
            if (!any) return;
            std::string body;
            if (every) {
                body += '\x01';
            } else {
                body += '\x00';
                put_bits(body, defined);
            }
            body += '\x00';
            for (const Item* i : all) {
                if (auto v = get(*i)) base::put_le64(body, *v);
            }
            h += id;
            put_number(h, body.size());
            h += body;
        };
        put_times('\x12', [](const Item& i) { return i.props.ctime; });
        put_times('\x13', [](const Item& i) { return i.props.atime; });
        put_times('\x14', [](const Item& i) { return i.props.mtime; });
        {
            // Same layout as the timestamps, with 4-byte values.
            std::vector<bool> defined;
            bool any = false;
            bool every = true;
            for (const Item* i : all) {
                bool d = i->props.attrib.has_value();
                defined.push_back(d);
                any |= d;
                every &= d;
            }
            if (any) {
                std::string body;
                if (every) {
                    body += '\x01';
                } else {
                    body += '\x00';
                    put_bits(body, defined);
                }
                body += '\x00';
                for (const Item* i : all) {
                    if (i->props.attrib) base::put_le32(body, *i->props.attrib);
                }
                h += '\x15';
                put_number(h, body.size());
                h += body;
            }
        }
        h += '\x00';
    }
    h += '\x00';
    return h;
}

SzResult<void> SevenzWriter::finish() {
    // Taken before the header gets a block of its own, as encode_block adds that block to folders_
    // and the file list must not describe it.
    std::string header = header_bytes();
    std::uint64_t header_offset = offset_;
    if (options_.encrypt_names) {
        // The header goes into a block of its own (LZMA2, then AES), and a
        // short header describing that block is what the signature points at.
        std::size_t pos = 0;
        DataSource src = [&](char* buf, std::size_t len) -> SzResult<std::size_t> {
            std::size_t n = std::min(len, header.size() - pos);
            std::copy_n(header.data() + pos, n, buf);
            pos += n;
            return n;
        };
        const int saved_level = options_.level;
        // Level 2 selects preset 6 whatever level the files use, and the hint of 0 below keeps the
        // encoder on one thread. The old level is put back before the result is looked at.
        options_.level = 2;
        std::uint64_t unpacked = 0;
        std::uint32_t crc = 0;
        bool any = false;
        std::size_t pack_index = pack_sizes_.size();
        auto r = encode_block(src, 0, true, unpacked, crc, any);
        options_.level = saved_level;
        if (!r) return r;
        const FolderOut& f = *folders_.back();
        std::string e;
        e += '\x17';
        e += '\x06';
        // The header's block starts where the file data ended, again counted from the end of the
        // start header.
        put_number(e, header_offset - 32);
        put_number(e, 1);
        e += '\x09';
        put_number(e, pack_sizes_[pack_index]);
        e += '\x00';
        e += '\x07';
        e += '\x0b';
        put_number(e, 1);
        e += '\x00';
        put_number(e, f.coders.size());
        for (const auto& [id, props] : f.coders) {
            std::uint8_t flags = static_cast<std::uint8_t>(id.size());
            if (!props.empty()) flags |= 0x20;
            e += static_cast<char>(flags);
            e += id;
            if (!props.empty()) {
                put_number(e, props.size());
                e += props;
            }
        }
        // Written without checking the number of coders: encrypt_names implies encryption, so
        // there are always two.
        put_number(e, 0);
        put_number(e, 1);
        e += '\x0c';
        for (auto s : f.unpack_sizes) put_number(e, s);
        e += '\x0a';
        e += '\x01';
        base::put_le32(e, crc);
        e += '\x00';
        e += '\x00';
        // The block is described only by the short header, so its records are removed again. `f`
        // refers to the last folder and must not be used after this.
        folders_.pop_back();
        pack_sizes_.pop_back();
        header = std::move(e);
        // The start header now has to point at the short header, which is written behind the
        // encrypted block.
        header_offset = offset_;
    }
    if (auto r = write(header); !r) return r;
    // The six signature bytes and the format version, 0.4. With the 4-byte CRC of the tail and the
    // 20-byte tail itself this makes exactly the 32 bytes left free by create.
    std::string sig("7z\xbc\xaf\x27\x1c\x00\x04", 8);
    std::string tail;
    base::put_le64(tail, header_offset - 32);
    base::put_le64(tail, header.size());
    base::put_le32(tail, crc32_update(0, header.data(), header.size()));
    base::put_le32(sig, crc32_update(0, tail.data(), tail.size()));
    sig += tail;
    // Written last, so a file cut off before this point has no valid start. pwrite leaves the file
    // position alone, and a short write counts as a failure.
    if (::pwrite(fd_, sig.data(), sig.size(), 0) != static_cast<ssize_t>(sig.size())) {
        return std::unexpected(io_error("write"));
    }
    return {};
}

// ---- temporary file ----

namespace {

constexpr std::string_view kTempTag = ".sevenvane";

// Gives "a" for "a/b.7z", "/" for "/b.7z" and "." for a bare name.
std::string dir_of(const std::string& target) {
    auto slash = target.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
}

}  // namespace

void remove_stale_temporaries(const std::string& archive_path, std::chrono::seconds min_age) {
    // Symbolic links are resolved first, so the search takes place in the directory of the file
    // itself and not in that of the link.
    const std::string target = real_target(archive_path);
    const std::string base = base::temp_name_archive_part(target);
    if (base.empty()) return;
    base::remove_stale_own_files(
        dir_of(target), [&](std::string_view name) { return base::is_temp_name_for(name, base, kTempTag); },
        min_age);
}

// The file is made in the target's directory because rename can't cross file systems. The name
// carries the archive's part and the tag, by which remove_stale_temporaries finds leftovers.
SzResult<TempArchive> TempArchive::create_beside(const std::string& target) {
    const std::string dir = dir_of(target);
    const std::string base = base::temp_name_archive_part(target);
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 65536; ++attempt) {
        std::string r = random_bytes(6, "Can't generate a temporary name");
        std::string name = ".tmp";
        for (char c : r) name += kAlphabet[static_cast<unsigned char>(c) % 62];
        name += "~" + base + std::string(kTempTag);
        std::string path = dir == "/" ? std::string() : dir;
        path += '/';
        path += name;
        // O_EXCL makes open fail if the name is taken, and only then is another one tried; any
        // other error is returned at once.
        base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd) return TempArchive(std::move(fd), std::move(path));
        if (errno != EEXIST) return std::unexpected(SzError::other(base::last_os_error_text()));
    }
    return std::unexpected(SzError::other("too many temporary files exist"));
}

TempArchive::TempArchive(TempArchive&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)) {
    // A moved-from string need not be empty, and a path left here would make the other object's
    // destructor delete the file.
    other.path_.clear();
}

TempArchive::~TempArchive() {
    fd_.reset();
    // A path is left only when commit did not succeed, so an abandoned archive does not stay on
    // disk.
    if (!path_.empty()) ::unlink(path_.c_str());
}

// Puts the finished file in the target's place. An existing target hands down its mode and, where
// permitted, its owner. With no_replace an existing target makes the call fail. After any failure
// path_ is still set, so the destructor removes the temporary file.
std::expected<void, std::string> TempArchive::commit(const std::string& target, bool no_replace) {
    struct stat old_st;
    if (!no_replace && ::stat(target.c_str(), &old_st) == 0) {
        (void)::fchmod(fd_.get(), old_st.st_mode & 07777);
        // Changing the owner usually needs privileges, so the group alone is tried next; if that
        // fails too, the commit goes on.
        if (::fchown(fd_.get(), old_st.st_uid, old_st.st_gid) != 0)
            (void)::fchown(fd_.get(), static_cast<uid_t>(-1), old_st.st_gid);
    } else {
        // A new archive gets the usual mode of a new file, not the
        // temporary file's private one.
        mode_t mask = ::umask(0);
        ::umask(mask);
        (void)::fchmod(fd_.get(), 0666 & ~mask);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on an incomplete file.
    if (::fsync(fd_.get()) != 0) return std::unexpected(base::last_os_error_text());
    fd_.reset();
    int rc = 0;
    if (no_replace) {
        rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // Not every file system or kernel knows RENAME_NOREPLACE. link also refuses an
            // existing target, and the temporary name is then removed separately.
            rc = ::link(path_.c_str(), target.c_str());
            if (rc == 0) ::unlink(path_.c_str());
        }
    } else {
        rc = ::rename(path_.c_str(), target.c_str());
    }
    if (rc != 0) return std::unexpected(base::last_os_error_text());
    // From here on the file belongs to the target's name, and the destructor must leave it alone.
    path_.clear();
    auto slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    // Makes the rename itself last through a crash. A failure is ignored, as the archive is
    // already in place.
    if (base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) ::fsync(dfd.get());
    return {};
}

// Follows a symbolic link to the file it names, since a rename onto the link would replace the
// link and not that file. Anything else, including a missing path or a link that leads nowhere,
// comes back unchanged.
std::string real_target(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return path;
    return buf;
}

}  // namespace zorvik::sevenvane
