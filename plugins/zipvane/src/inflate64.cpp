// An inflater for Deflate64 ("enhanced deflate", zip method 9): deflate with
// a 64 KiB window, length code 285 carrying 16 extra bits, and distance codes
// 30 and 31. Decodes canonical Huffman codes bit by bit; speed matters less
// than being small and exact here.
#include <array>
#include <vector>

#include "codec.hpp"

#include "zorvik/base/try.hpp"

namespace zorvik::zipvane {
namespace {

// Turns compressed bytes pulled from another source into decoded ones with a small state machine:
// each block header selects stored bytes or a pair of Huffman tables, until the block flagged last
// has been used up. Decoded bytes go both to the caller's buffer and to a 64 KiB ring, from which
// later matches copy. Progress is kept in members, so a read can stop in the middle of a match or
// stored run and the next call goes on from there. A flag switches the same code to plain deflate,
// which differs in length code 285 and in the distance codes it accepts.
constexpr int kMaxBits = 15;

// A canonical code without the codes themselves: how many there are of each length, and the
// symbols sorted by length, then by value. That is enough because codes of one length are
// consecutive numbers.
struct Huffman {
    std::array<std::uint16_t, kMaxBits + 1> count{};
    std::array<std::uint16_t, 320> symbol{};
};

CodecError bad(const char* what) { return {CodecError::Kind::InvalidData, std::string("invalid deflate64 data: ") + what}; }

// Builds a decoding table from code lengths; false when over-subscribed.
bool build(Huffman& h, const std::uint8_t* lengths, int n) {
    h.count.fill(0);
    for (int s = 0; s < n; ++s) h.count[lengths[s]]++;
    if (h.count[0] == n) return true;  // no codes: decoding will fail if used
    // Counts the codes still free at each length. Three codes of length 1 give 2 - 3 = -1 and are
    // refused; codes left over are accepted, and decode reports one if the data uses it.
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left <<= 1;
        left -= h.count[len];
        if (left < 0) return false;
    }
    // First slot of each length in `symbol`. Lengths {2, 1, 2} give offs[1] = 0 and offs[2] = 1,
    // so the sorted symbols are {1, 0, 2}.
    std::array<std::uint16_t, kMaxBits + 1> offs{};
    for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = static_cast<std::uint16_t>(offs[len] + h.count[len]);
    for (int s = 0; s < n; ++s)
        if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
    return true;
}

// The last base is 3, not 258, because Deflate64 adds 16 extra bits to it, giving 3 to 65538; read
// handles the plain deflate meaning itself.
constexpr std::uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t kLenExtra64[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// The farthest distance is 49153 + 16383 = 65536, exactly the size of the ring.
constexpr std::uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                         49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                         2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

class Inflate64 final : public ByteSource {
public:
    Inflate64(std::unique_ptr<ByteSource> input, bool deflate64)
        : input_(std::move(input)), deflate64_(deflate64), inbuf_(65536), window_(65536) {}

    // Returns fewer than n bytes only at the end of the last block; an error ends the call even if
    // bytes were already produced.
    CodecResult<std::size_t> read(unsigned char* out, std::size_t n) override {
        std::size_t produced = 0;
        while (produced < n) {
            // An unfinished match comes before any new symbol. Copying byte by byte through emit
            // lets a match overlap itself: distance 1 repeats the last byte. The mask wraps the
            // position, so 2 - 5 becomes 65533.
            if (copy_len_ > 0) {
                while (copy_len_ > 0 && produced < n) {
                    emit(out, produced, window_[(wpos_ - copy_dist_) & kMask]);
                    --copy_len_;
                }
                continue;
            }
            switch (state_) {
            case State::Done:
                return produced;
            case State::Header: {
                // The flag is set when the last block's header is read, but only acts here, once
                // that block's data is finished.
                if (last_) {
                    state_ = State::Done;
                    break;
                }
                ZORVIK_TRY(header());
                break;
            }
            case State::Stored:
                while (stored_left_ > 0 && produced < n) {
                    ZORVIK_TRY_ASSIGN(auto b, bits(8));
                    emit(out, produced, static_cast<unsigned char>(b));
                    --stored_left_;
                }
                if (stored_left_ == 0) state_ = State::Header;
                break;
            case State::Codes: {
                ZORVIK_TRY_ASSIGN(auto sym, decode(lit_));
                if (sym < 256) {
                    emit(out, produced, static_cast<unsigned char>(sym));
                } else if (sym == 256) {
                    state_ = State::Header;
                } else {
                    const int s = sym - 257;
                    // Symbols 286 and 287 have codes in the fixed table but no length, so they
                    // must be stopped before the table lookups.
                    if (s >= 29) return std::unexpected(bad("bad length code"));
                    std::uint32_t len;
                    if (!deflate64_ && s == 28) {
                        len = 258;
                    } else {
                        ZORVIK_TRY_ASSIGN(auto extra, bits(kLenExtra64[s]));
                        len = kLenBase[s] + extra;
                    }
                    ZORVIK_TRY_ASSIGN(auto dsym, decode(dist_));
                    if (dsym >= (deflate64_ ? 32 : 30)) return std::unexpected(bad("bad distance code"));
                    ZORVIK_TRY_ASSIGN(auto dextra, bits(kDistExtra[dsym]));
                    const std::uint32_t dist = kDistBase[dsym] + dextra;
                    // Refuses a match that starts before the first output byte; the ring would
                    // otherwise yield bytes that were never decoded.
                    if (dist > total_out_ || dist > window_.size()) return std::unexpected(bad("distance too far back"));
                    copy_len_ = len;
                    copy_dist_ = dist;
                }
                break;
            }
            }
        }
        return produced;
    }

private:
    enum class State { Header, Stored, Codes, Done };
    static constexpr std::size_t kMask = 0xFFFF;

    void emit(unsigned char* out, std::size_t& produced, unsigned char b) {
        out[produced++] = b;
        window_[wpos_] = b;
        wpos_ = (wpos_ + 1) & kMask;
        ++total_out_;
    }

    // Tops the bit buffer up to at least `need` bits; false at the end of input.
    CodecResult<bool> fill(int need) {
        // New bytes go above the bits already held, so the lowest bit is the next one. When input
        // ends early, the bits gathered so far stay usable.
        while (bitcnt_ < need) {
            if (in_pos_ == in_len_) {
                if (in_eof_) return false;
                ZORVIK_TRY_ASSIGN(auto r, input_->read(inbuf_.data(), inbuf_.size()));
                if (r == 0) {
                    in_eof_ = true;
                    return false;
                }
                in_pos_ = 0;
                in_len_ = r;
            }
            bitbuf_ |= static_cast<std::uint64_t>(inbuf_[in_pos_++]) << bitcnt_;
            bitcnt_ += 8;
        }
        return true;
    }

    CodecResult<std::uint32_t> bits(int need) {
        if (need == 0) return 0u;
        ZORVIK_TRY_ASSIGN(auto ok, fill(need));
        if (!ok) return std::unexpected(bad("unexpected end of data"));
        auto v = static_cast<std::uint32_t>(bitbuf_ & ((1ull << need) - 1));
        bitbuf_ >>= need;
        bitcnt_ -= need;
        return v;
    }

    CodecResult<int> decode(const Huffman& h) {
        // A false result is ignored on purpose: the final code may be shorter than 15 bits with
        // nothing after it.
        ZORVIK_TRY(fill(kMaxBits));
        // `first` is the lowest code of the current length and `index` its slot. With lengths {2,
        // 1, 2}, bits 1, 1 miss at length 1, then give code 3, first 2, index 1: slot 2, symbol 2.
        int code = 0, first = 0, index = 0;
        std::uint64_t buf = bitbuf_;
        for (int len = 1; len <= kMaxBits; ++len) {
            if (len > bitcnt_) break;
            code |= static_cast<int>(buf & 1);
            buf >>= 1;
            const int count = h.count[len];
            if (code - count < first) {
                bitbuf_ >>= len;
                bitcnt_ -= len;
                return h.symbol[static_cast<std::size_t>(index) + static_cast<std::size_t>(code - first)];
            }
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        return std::unexpected(bad(bitcnt_ < kMaxBits ? "unexpected end of data" : "bad code"));
    }

    CodecResult<void> header() {
        ZORVIK_TRY_ASSIGN(auto hdr, bits(3));
        last_ = (hdr & 1) != 0;
        switch (hdr >> 1) {
        case 0: {
            // Stored data starts on a byte boundary. Only the rest of the current byte is dropped,
            // since fill may have read whole bytes ahead: 13 bits held become 8.
            const int drop = bitcnt_ % 8;
            bitbuf_ >>= drop;
            bitcnt_ -= drop;
            ZORVIK_TRY_ASSIGN(auto len, bits(16));
            ZORVIK_TRY_ASSIGN(auto nlen, bits(16));
            if ((len ^ 0xFFFF) != nlen) return std::unexpected(bad("stored block length mismatch"));
            stored_left_ = len;
            state_ = stored_left_ > 0 ? State::Stored : State::Header;
            return {};
        }
        case 1: {
            std::uint8_t lengths[320];
            int s = 0;
            for (; s < 144; ++s) lengths[s] = 8;
            for (; s < 256; ++s) lengths[s] = 9;
            for (; s < 280; ++s) lengths[s] = 7;
            for (; s < 288; ++s) lengths[s] = 8;
            // The result needs no check: these fixed lengths use up the code space exactly, with
            // 286 and 287 included for that reason.
            build(lit_, lengths, 288);
            for (s = 0; s < 32; ++s) lengths[s] = 5;
            build(dist_, lengths, 32);
            state_ = State::Codes;
            return {};
        }
        case 2:
            return dynamic();
        default:
            return std::unexpected(bad("bad block type"));
        }
    }

    CodecResult<void> dynamic() {
        static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        ZORVIK_TRY_ASSIGN(auto h, bits(14));
        // The counts reach at most 288 and 32, which together just fit the 320 lengths.
        const int nlen = static_cast<int>(h & 0x1F) + 257;
        const int ndist = static_cast<int>((h >> 5) & 0x1F) + 1;
        const int ncode = static_cast<int>(h >> 10) + 4;
        std::uint8_t lengths[320] = {};
        for (int i = 0; i < ncode; ++i) {
            ZORVIK_TRY_ASSIGN(auto l, bits(3));
            lengths[kOrder[i]] = static_cast<std::uint8_t>(l);
        }
        Huffman lencode;
        if (!build(lencode, lengths, 19)) return std::unexpected(bad("bad code lengths code"));
        int index = 0;
        // Both tables' lengths form one sequence, so a repeat may run from the literal lengths
        // into the distance lengths. The array is reused, as `lencode` is already built.
        while (index < nlen + ndist) {
            ZORVIK_TRY_ASSIGN(auto sym, decode(lencode));
            if (sym < 16) {
                lengths[index++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            std::uint8_t value = 0;
            std::uint32_t rep;
            if (sym == 16) {
                if (index == 0) return std::unexpected(bad("repeat with no first length"));
                value = lengths[index - 1];
                ZORVIK_TRY_ASSIGN(auto r, bits(2));
                rep = 3 + r;
            } else if (sym == 17) {
                ZORVIK_TRY_ASSIGN(auto r, bits(3));
                rep = 3 + r;
            } else {
                ZORVIK_TRY_ASSIGN(auto r, bits(7));
                rep = 11 + r;
            }
            if (index + static_cast<int>(rep) > nlen + ndist) return std::unexpected(bad("too many lengths"));
            while (rep-- > 0) lengths[index++] = value;
        }
        // Without symbol 256 the block could never end.
        if (lengths[256] == 0) return std::unexpected(bad("no end-of-block code"));
        if (!build(lit_, lengths, nlen)) return std::unexpected(bad("bad literal/length code"));
        if (!build(dist_, lengths + nlen, ndist)) return std::unexpected(bad("bad distance code"));
        state_ = State::Codes;
        return {};
    }

    std::unique_ptr<ByteSource> input_;
    bool deflate64_;
    std::vector<unsigned char> inbuf_;
    std::size_t in_pos_ = 0, in_len_ = 0;
    bool in_eof_ = false;
    std::uint64_t bitbuf_ = 0;
    int bitcnt_ = 0;
    std::vector<unsigned char> window_;
    std::size_t wpos_ = 0;
    // Counts all output, not the ring's fill, so it keeps growing after the ring wraps.
    std::uint64_t total_out_ = 0;
    State state_ = State::Header;
    bool last_ = false;
    std::uint32_t stored_left_ = 0;
    Huffman lit_, dist_;
    std::uint32_t copy_len_ = 0, copy_dist_ = 0;
};

}  // namespace

std::unique_ptr<ByteSource> make_inflate64(std::unique_ptr<ByteSource> input, bool deflate64) {
    return std::make_unique<Inflate64>(std::move(input), deflate64);
}

}  // namespace zorvik::zipvane
