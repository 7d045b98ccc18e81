/*
 * Decodes xz or zstd data on several threads and hands the output over in order through one
 * ByteReader. The compressed source is first cut into pieces that decode independently, found from
 * the xz indexes or the zstd frame and block headers. Workers claim pieces in order, decode them
 * outside the lock and leave the results in slots; the reading thread takes the slots in sequence
 * and decodes oversized pieces itself. One mutex and condition variable guard the slots, the
 * counters and the spare buffers, while a separate budget shares out decoder memory. When fewer
 * than two pieces are found or no worker starts, the caller gets nullptr.
 */
#include "zorvik/codec/parallel.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "codec_errors.hpp"
#include "restart_policy.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::codec {

namespace {

// Marks a size or offset that is not known. As the largest 64-bit value it also works in std::min,
// where an unknown output size gives way to the piece limit.
constexpr std::uint64_t kUnknown = UINT64_MAX;
// Decoded output held by the pieces in flight, together.
constexpr std::uint64_t kOutputBudget = 128ull << 20;

// Reads by absolute offset with pread, which leaves the descriptor's file position alone, so
// several workers can share one descriptor. The class does not close it: whoever opened it must
// keep it open while a source uses it.
class FdSource final : public RandomAccessSource {
public:
    FdSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    CodecResult<std::size_t> read_at(char* buf, std::size_t n, std::uint64_t offset) const override {
        std::size_t done = 0;
        // pread may return less than was asked, so the loop goes on until the buffer is full or
        // the file ends. A short count therefore means end of file, which is how callers detect
        // cut data.
        while (done < n) {
            ssize_t got = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0) {
                // A signal interrupted the call before anything was read; the same range is asked
                // for again.
                if (errno == EINTR) continue;
                return std::unexpected(CodecError::io(base::last_os_error_text()));
            }
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }
    std::uint64_t size() const override { return size_; }

private:
    int fd_;
    // Taken when the source is made and not refreshed, so the pieces are laid out against this
    // size even if the file changes later.
    std::uint64_t size_;
};

// Serves reads from bytes it does not own: the memory behind the view has to outlive the source
// and each reader that shares it.
class MemorySource final : public RandomAccessSource {
public:
    explicit MemorySource(std::string_view data) : data_(data) {}
    CodecResult<std::size_t> read_at(char* buf, std::size_t n, std::uint64_t offset) const override {
        // Checked first because the subtraction below would wrap around for an offset past the
        // end. With 100 bytes of data, offset 90 and n = 64, the read yields 10 bytes; at offset
        // 100 it yields 0.
        if (offset >= data_.size()) return 0;
        std::size_t take = std::min<std::uint64_t>(n, data_.size() - offset);
        std::memcpy(buf, data_.data() + offset, take);
        return take;
    }
    std::uint64_t size() const override { return data_.size(); }

private:
    std::string_view data_;
};

// A stretch of a random-access source read forward.
class RangeReader final : public ByteReader {
public:
    RangeReader(std::shared_ptr<const RandomAccessSource> src, std::uint64_t offset, std::uint64_t size)
        : src_(std::move(src)), at_(offset), left_(size) {}
    CodecResult<std::size_t> read(char* buf, std::size_t n) override {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        if (want == 0) return 0;
        ZORVIK_TRY_ASSIGN(auto got, src_->read_at(buf, want, at_));
        at_ += got;
        left_ -= got;
        // The source ended before the range did. Dropping the rest makes later reads report the
        // end at once instead of asking the source again.
        if (got == 0) left_ = 0;
        return got;
    }

private:
    // Shared ownership keeps the source alive for as long as this reader may need it.
    std::shared_ptr<const RandomAccessSource> src_;
    std::uint64_t at_;
    std::uint64_t left_;
};

// A piece: one xz block or one zstd frame (with the skippable frames before it).
struct Piece {
    // For zstd this includes the skippable frames in front, so the in_offset and in_size of
    // successive pieces cover the data without gaps.
    std::uint64_t in_offset = 0;  // where the piece starts in the compressed data
    std::uint64_t in_size = 0;
    std::uint64_t data_offset = 0;  // xz: the block; zstd: the frame after any skippable ones
    // Stays kUnknown for a zstd frame whose header gives no content size; for xz the index always
    // supplies it.
    std::uint64_t out_size = kUnknown;
    // Size of the block without its padding, from the index. start_xz_block derives the compressed
    // size from it.
    std::uint64_t xz_unpadded = 0;
    // The check type is named in the stream header, not in the block, so it has to travel with the
    // piece for the block to be decoded on its own.
    std::int8_t xz_check = -1;
    std::uint64_t window = 0;            // zstd: the frame's window
    std::uint64_t xz_stream = kUnknown;  // xz: where the stream starts, for the first block of a later stream
};

CodecError cut_error(Format f) {
    return CodecError::invalid(fmt::format("unexpected end of {} data", f == Format::Xz ? "xz" : "zstd"));
}

CodecResult<std::string> read_exact_at(const RandomAccessSource& src, std::uint64_t offset, std::uint64_t n, Format f) {
    // Allocates all n bytes before reading, so a caller passing a size found in the data must
    // bound it first, as xz_pieces does for the index.
    std::string out(static_cast<std::size_t>(n), '\0');
    ZORVIK_TRY_ASSIGN(auto got, src.read_at(out.data(), out.size(), offset));
    if (got < n) return std::unexpected(cut_error(f));
    return out;
}

// ---- finding the pieces ----

// The blocks of every xz stream, read from the index at each stream's end,
// walking back from the end of the data.
std::optional<std::vector<Piece>> xz_pieces(const RandomAccessSource& src, const DecoderOptions& o) {
    // End of the part not yet explained; it moves towards 0 one stream at a time. Data that does
    // not fit the expected layout gives nullopt here, not an error, as does empty data, for which
    // no index is ever read.
    std::uint64_t pos = src.size();
    lzma_index* all = nullptr;
    struct Free {
        // A reference to the pointer, so the guard frees whichever index `all` holds when the
        // function is left, not the null it started with.
        lzma_index*& i;
        ~Free() {
            if (i) lzma_index_end(i, nullptr);
        }
    } free_all{all};
    // xz streams and the padding between them are multiples of four bytes long, so any other size
    // cannot be walked this way.
    if (pos % 4 != 0) return std::nullopt;
    while (pos > 0) {
        std::uint64_t padding = 0;
        // Steps over zero padding after a stream, four bytes at a time. A footer ends in non-zero
        // magic bytes, so the loop cannot eat into one. If 1000 bytes end in 8 zeros, pos becomes
        // 992 and padding 8.
        for (;;) {
            if (pos < 4) return std::nullopt;
            auto tail = read_exact_at(src, pos - 4, 4, Format::Xz);
            if (!tail || std::memcmp(tail->data(), "\0\0\0\0", 4) != 0) break;
            pos -= 4;
            padding += 4;
        }
        // Room for a header and a footer is the least a stream needs, and it keeps the
        // subtractions below from wrapping.
        if (pos < std::uint64_t{2} * LZMA_STREAM_HEADER_SIZE) return std::nullopt;
        auto footer = read_exact_at(src, pos - LZMA_STREAM_HEADER_SIZE, LZMA_STREAM_HEADER_SIZE, Format::Xz);
        if (!footer) return std::nullopt;
        lzma_stream_flags footer_flags;
        if (lzma_stream_footer_decode(&footer_flags, reinterpret_cast<const uint8_t*>(footer->data())) != LZMA_OK) {
            return std::nullopt;
        }
        std::uint64_t index_size = footer_flags.backward_size;
        // The size comes from the data itself, so it is held against both the space left in front
        // of the footer and the memory limit before anything is allocated for it. With pos = 992
        // and 12-byte headers, it may be at most 968.
        if (index_size > pos - std::uint64_t{2} * LZMA_STREAM_HEADER_SIZE || index_size > o.memory_limit) return std::nullopt;
        auto index_bytes = read_exact_at(src, pos - LZMA_STREAM_HEADER_SIZE - index_size, index_size, Format::Xz);
        if (!index_bytes) return std::nullopt;
        lzma_index* idx = nullptr;
        std::uint64_t memlimit = o.memory_limit;
        std::size_t in_pos = 0;
        if (lzma_index_buffer_decode(&idx, &memlimit, nullptr, reinterpret_cast<const uint8_t*>(index_bytes->data()),
                                     &in_pos, index_bytes->size()) != LZMA_OK) {
            return std::nullopt;
        }
        std::uint64_t stream_size = lzma_index_stream_size(idx);
        // The index must fill exactly the space the footer gave it, and the stream it describes
        // must fit before pos, or the start computed next would wrap.
        if (in_pos != index_bytes->size() || stream_size > pos) {
            lzma_index_end(idx, nullptr);
            return std::nullopt;
        }
        std::uint64_t start = pos - stream_size;
        auto header = read_exact_at(src, start, LZMA_STREAM_HEADER_SIZE, Format::Xz);
        lzma_stream_flags header_flags;
        // The header found at the computed start must agree with the footer, which confirms that
        // the index sizes led to a real stream. The flags are stored in the index because the
        // iterator below reads the check type from them; the padding is stored so that file
        // offsets of later streams come out right.
        if (!header ||
            lzma_stream_header_decode(&header_flags, reinterpret_cast<const uint8_t*>(header->data())) != LZMA_OK ||
            lzma_stream_flags_compare(&header_flags, &footer_flags) != LZMA_OK ||
            lzma_index_stream_flags(idx, &footer_flags) != LZMA_OK ||
            lzma_index_stream_padding(idx, padding) != LZMA_OK) {
            lzma_index_end(idx, nullptr);
            return std::nullopt;
        }
        // The walk runs backwards, so the index just read belongs in front and the later streams
        // are appended to it. On success liblzma takes over `all`; on failure `all` is untouched
        // and its guard still frees it, so only idx is freed here.
        if (all && lzma_index_cat(idx, all, nullptr) != LZMA_OK) {
            lzma_index_end(idx, nullptr);
            return std::nullopt;
        }
        all = idx;  // the later streams now belong to it
        pos = start;
    }
    if (!all) return std::nullopt;
    std::vector<Piece> pieces;
    lzma_index_iter it;
    lzma_index_iter_init(&it, all);
    // lzma_index_iter_next returns true when there is nothing left, hence the negation. Block mode
    // passes over streams without blocks.
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) {
        Piece p;
        p.in_offset = p.data_offset = it.block.compressed_file_offset;
        // Includes the block's padding and check, so it is the full stretch to read for the piece.
        p.in_size = it.block.total_size;
        p.out_size = it.block.uncompressed_size;
        p.xz_unpadded = it.block.unpadded_size;
        p.xz_check = static_cast<std::int8_t>(it.stream.flags->check);
        // The first block of a later stream: its restart point is the stream's header.
        if (it.stream.number > 1 && it.block.number_in_stream == 1) p.xz_stream = it.stream.compressed_offset;
        pieces.push_back(p);
    }
    return pieces;
}

// The frames of zstd data, walked by their frame and block headers.
std::optional<std::vector<Piece>> zstd_pieces(const RandomAccessSource& src, const DecoderOptions& o) {
    std::vector<Piece> pieces;
    const std::uint64_t end = src.size();
    std::uint64_t pos = 0;
    std::uint64_t piece_start = 0;  // skippable frames go with the frame after them
    char head[ZSTD_FRAMEHEADERSIZE_MAX];
    while (pos < end) {
        // Near the end of the data this may return fewer bytes than the buffer holds.
        // ZSTD_getFrameHeader then gets the true count, and any result but 0, be it an error or a
        // call for more bytes, ends the attempt.
        auto got = src.read_at(head, sizeof head, pos);
        if (!got) return std::nullopt;
        ZSTD_frameHeader zfh;
        if (ZSTD_getFrameHeader(&zfh, head, *got) != 0) return std::nullopt;
        if (zfh.frameType == ZSTD_skippableFrame) {
            // (libzstd leaves headerSize unset for these.)
            if (end - pos < ZSTD_SKIPPABLEHEADERSIZE || zfh.frameContentSize > end - pos - ZSTD_SKIPPABLEHEADERSIZE) {
                return std::nullopt;
            }
            // Only pos moves; piece_start stays, so the next real frame's piece begins at the
            // first skippable frame before it.
            pos += ZSTD_SKIPPABLEHEADERSIZE + zfh.frameContentSize;
            continue;
        }
        if (zfh.windowSize > o.memory_limit) return std::nullopt;
        Piece p;
        p.in_offset = piece_start;
        p.data_offset = pos;
        p.window = zfh.windowSize;
        if (zfh.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) p.out_size = zfh.frameContentSize;
        std::uint64_t at = pos + zfh.headerSize;
        // Hops from block header to block header without decompressing, which is the only way to
        // find where the frame ends, as the frame header does not hold its compressed size.
        for (bool last = false; !last;) {
            unsigned char b[3];
            auto h = src.read_at(reinterpret_cast<char*>(b), 3, at);
            if (!h || *h < 3) return std::nullopt;
            // Three bytes, little-endian: bit 0 marks the last block, bits 1 and 2 give the type
            // and the rest the size. Bytes 45 00 00 (hex) make 69: last block, type 2, size 69 >>
            // 3 = 8.
            std::uint32_t word = b[0] | (b[1] << 8) | (static_cast<std::uint32_t>(b[2]) << 16);
            last = word & 1;
            unsigned type = (word >> 1) & 3;
            // Type 3 is reserved in the zstd format, so there is no length to step by.
            if (type == 3) return std::nullopt;
            // For a run-length block (type 1) the size field counts the bytes produced, while just
            // one byte is stored. A run of 100 thus advances by 4, whereas a type 2 block of size
            // 100 advances by 103.
            at += 3 + (type == 1 ? 1 : (word >> 3));
            if (at > end) return std::nullopt;
        }
        // The optional content checksum follows the last block and belongs to the frame, so it
        // must be part of the piece.
        if (zfh.checksumFlag) at += 4;
        if (at > end) return std::nullopt;
        p.in_size = at - piece_start;
        pieces.push_back(p);
        pos = piece_start = at;
    }
    // Trailing skippable frames: the serial decoder reads them as well.
    if (piece_start != end) return std::nullopt;
    return pieces;
}

// ---- decoding one piece ----

// Memory for a piece's input or output, kept for the next piece: allocated
// without being cleared, so that only the bytes written are ever touched.
struct Buffer {
    std::unique_ptr<char[]> bytes;
    // Bytes allocated, which may exceed `size`, the bytes in use, when the buffer last served a
    // larger piece.
    std::size_t capacity = 0;
    std::size_t size = 0;
    // Room for n bytes; false when there is no memory for them.
    bool reserve(std::size_t n) {
        // A buffer that is large enough is kept as it is. Growing replaces the memory without
        // copying, so earlier contents are lost, and `size` is left for the caller to set.
        if (n <= capacity) return true;
        try {
            bytes.reset(new char[n]);
        } catch (const std::bad_alloc&) {
            // The old memory is still held, but a capacity of 0 makes the next request for any
            // bytes allocate afresh.
            capacity = 0;
            return false;
        }
        capacity = n;
        return true;
    }
};

CodecResult<void> read_piece(const RandomAccessSource& src, std::uint64_t offset, std::uint64_t n, Format f,
                             Buffer& in) {
    if (!in.reserve(static_cast<std::size_t>(n)))
        return std::unexpected(CodecError{CodecError::Kind::NoMemory, "out of memory"});
    ZORVIK_TRY_ASSIGN(auto got, src.read_at(in.bytes.get(), static_cast<std::size_t>(n), offset));
    if (got < n) return std::unexpected(cut_error(f));
    // Set only after a full read. Decoders must go by this and not by the capacity, because a
    // reused buffer can hold bytes of an earlier piece behind it.
    in.size = static_cast<std::size_t>(n);
    return {};
}

// What a worker leaves for the reader. `out` holds the piece's data only when status is good and
// by_reader is false.
struct Decoded {
    CodecResult<void> status;
    bool by_reader = false;  // too large to decode ahead: the reader decodes it
    Buffer out;
};

CodecError xz_error(lzma_ret rc) {
    switch (rc) {
        case LZMA_MEM_ERROR:
            return {CodecError::Kind::NoMemory, "xz: out of memory"};
        case LZMA_OPTIONS_ERROR:
            return {CodecError::Kind::Unsupported, "xz: unsupported options"};
        case LZMA_UNSUPPORTED_CHECK:
            return {CodecError::Kind::Unsupported, "xz: unsupported integrity check"};
        case LZMA_BUF_ERROR:
            return CodecError::invalid("corrupt xz data: data error");
        default:
            return CodecError::invalid("corrupt xz data: data error");
    }
}

using detail::zstd_error;

// Memory the decoders may take together; a decoder waits for its share.
class MemoryBudget {
public:
    // The total is the memory limit from the options, so that limit covers the decoders together
    // and not each one separately.
    explicit MemoryBudget(std::uint64_t total) : left_(total) {}
    void take(std::uint64_t n) {
        std::unique_lock lock(m_);
        // Waits for the whole amount without holding part of it, so two decoders cannot each sit
        // on half of what they need and block each other.
        cv_.wait(lock, [&] { return left_ >= n; });
        left_ -= n;
    }
    void give(std::uint64_t n) {
        {
            std::lock_guard lock(m_);
            left_ += n;
        }
        // Waiters want different amounts, so all are woken and each checks whether its own share
        // now fits.
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t left_;
};

// Carries no buffer: the output memory of a failed piece is released, not reused.
Decoded fail(CodecError e) { return {std::unexpected(std::move(e)), false, {}}; }

// Reads and checks the header of the xz block of piece `p` at `bytes`
// (`avail` of them) into `block` and `filters`: the memory its filters
// need. On failure nothing is left to free.
CodecResult<std::uint64_t> start_xz_block(const uint8_t* bytes, std::size_t avail, const Piece& p,
                                          const DecoderOptions& o, lzma_block& block, lzma_filter* filters) {
    // liblzma needs the version, check, filter array and header size filled in before it can
    // decode a block header.
    block.version = 1;
    block.check = static_cast<lzma_check>(p.xz_check);
    block.filters = filters;
    // A first byte of 0 marks the start of an index in the xz format, so the piece does not point
    // at a block. Otherwise the byte encodes the header size as (value + 1) * 4: 2 stands for 12
    // bytes.
    if (avail == 0 || bytes[0] == 0) return std::unexpected(CodecError::invalid("corrupt xz data: bad index"));
    block.header_size = lzma_block_header_size_decode(bytes[0]);
    if (block.header_size > avail) return std::unexpected(CodecError::invalid("corrupt xz data: bad index"));
    if (lzma_ret rc = lzma_block_header_decode(&block, nullptr, bytes); rc != LZMA_OK)
        return std::unexpected(xz_error(rc));
    const std::uint64_t need = lzma_raw_decoder_memusage(filters);
    // UINT64_MAX means liblzma cannot handle this filter chain. From the header decode on, the
    // filters own option memory, so the failures below it must free them.
    if (need == UINT64_MAX || need > o.memory_limit) {
        lzma_filters_free(filters, nullptr);
        return std::unexpected(detail::memory_limit_error("xz", need, o.memory_limit));
    }
    // Works out the compressed size from the unpadded size in the index and rejects it if it
    // contradicts the block header. With 1000 unpadded bytes, a 12-byte header and a 4-byte check,
    // 984 remain.
    if (lzma_block_compressed_size(&block, p.xz_unpadded) != LZMA_OK) {
        lzma_filters_free(filters, nullptr);
        return std::unexpected(CodecError::invalid("corrupt xz data: bad index"));
    }
    return need;
}

// `in` is the worker's own buffer and stays with it for its next piece; `out` is passed by value
// and goes on to the reader inside the result.
Decoded decode_xz(const RandomAccessSource& src, const Piece& p, const DecoderOptions& o, MemoryBudget& budget,
                  Buffer& in, Buffer out) {
    if (auto r = read_piece(src, p.in_offset, p.in_size, Format::Xz, in); !r) return fail(r.error());
    const auto* bytes = reinterpret_cast<const uint8_t*>(in.bytes.get());
    lzma_filter filters[LZMA_FILTERS_MAX + 1]{};
    lzma_block block{};
    auto started = start_xz_block(bytes, in.size, p, o, block, filters);
    if (!started) return fail(started.error());
    const std::uint64_t need = *started;
    // The worker has already turned away sizes above the piece limit, so this allocation is
    // bounded even though the size comes from the index.
    if (!out.reserve(static_cast<std::size_t>(p.out_size))) {
        lzma_filters_free(filters, nullptr);
        return fail(CodecError{CodecError::Kind::NoMemory, "xz: out of memory"});
    }
    // start_xz_block refused any need above memory_limit, which is the budget's total, so this
    // wait can be met once the others give back their shares. No return lies between take and
    // give, so the share cannot be lost.
    budget.take(need);
    // The buffer decoder expects its input right behind the block header, which start_xz_block has
    // already parsed.
    std::size_t in_pos = block.header_size;
    std::size_t out_pos = 0;
    lzma_ret rc =
        lzma_block_buffer_decode(&block, nullptr, bytes, &in_pos, in.size, reinterpret_cast<uint8_t*>(out.bytes.get()),
                                 &out_pos, static_cast<std::size_t>(p.out_size));
    budget.give(need);
    lzma_filters_free(filters, nullptr);
    if (rc != LZMA_OK) return fail(xz_error(rc));
    // The block must produce exactly what the index promised and use up the whole piece, padding
    // and check included.
    if (out_pos != p.out_size || in_pos != in.size) return fail(CodecError::invalid("corrupt xz data: data error"));
    out.size = out_pos;
    return {{}, false, std::move(out)};
}

Decoded decode_zstd(const RandomAccessSource& src, const Piece& p, const DecoderOptions& o, MemoryBudget& budget,
                    std::uint64_t limit, Buffer& in, Buffer out) {
    // Length of the skippable frames in front, which yield no output and so are not read here.
    std::uint64_t skip = p.data_offset - p.in_offset;
    if (auto r = read_piece(src, p.data_offset, p.in_size - skip, Format::Zstd, in); !r) return fail(r.error());
    ZSTD_DCtx* d = ZSTD_createDCtx();
    if (!d) return fail(CodecError{CodecError::Kind::NoMemory, "zstd: cannot create a decompression context"});
    // Frees the context on each way out below.
    struct Free {
        ZSTD_DCtx* d;
        ~Free() { ZSTD_freeDCtx(d); }
    } free_d{d};
    // Rounds the memory limit down to a power of two: both 8 MiB and 12 MiB give 23. The lower
    // bound inside max and the clamp keep the result within what libzstd accepts.
    int log = std::bit_width(std::max<std::uint64_t>(o.memory_limit, 1u << ZSTD_WINDOWLOG_MIN)) - 1;
    ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, std::clamp(log, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX));
    // Decoded straight into its place (the output is the window), into room
    // for the whole frame when its size is known, else for the most a piece may hold.
    std::size_t room = static_cast<std::size_t>(p.out_size != kUnknown ? p.out_size : limit);
    if (!out.reserve(room)) return fail(CodecError{CodecError::Kind::NoMemory, "zstd: out of memory"});
    if (p.out_size != kUnknown) {
        std::uint64_t need = ZSTD_estimateDCtxSize();
        budget.take(need);
        std::size_t rc = ZSTD_decompressDCtx(d, out.bytes.get(), room, in.bytes.get(), in.size);
        budget.give(need);
        if (ZSTD_isError(rc)) return fail(zstd_error(rc, o.memory_limit));
        // The frame must fill the size its header announced, since the reader's offsets and
        // buffers count on it.
        if (rc != room) return fail(CodecError::invalid("corrupt zstd data: wrong frame size"));
        out.size = rc;
        return {{}, false, std::move(out)};
    }
    // The stream decoder keeps a window of its own; with a stable output
    // buffer it writes straight into the output instead.
    ZSTD_DCtx_setParameter(d, ZSTD_d_stableOutBuffer, 1);
    std::uint64_t need = ZSTD_estimateDStreamSize(static_cast<std::size_t>(p.window));
    budget.take(need);
    ZSTD_inBuffer ib{in.bytes.get(), in.size, 0};
    ZSTD_outBuffer ob{out.bytes.get(), room, 0};
    std::size_t rc = ZSTD_decompressStream(d, &ob, &ib);
    budget.give(need);
    // Room full: the frame is larger than a piece may be, the reader decodes it.
    if (ZSTD_isError(rc) && ZSTD_getErrorCode(rc) == ZSTD_error_dstSize_tooSmall) return {{}, true, std::move(out)};
    if (ZSTD_isError(rc)) return fail(zstd_error(rc, o.memory_limit));
    // The whole frame was offered in one call, so a result other than 0 has two causes: the output
    // room ran out, and the reader takes the piece over, or the input ended before the frame did.
    if (rc != 0) {
        if (ob.pos == ob.size) return {{}, true, std::move(out)};
        return fail(cut_error(Format::Zstd));
    }
    if (ib.pos != ib.size) return fail(CodecError::invalid("corrupt zstd data: data after the frame"));
    out.size = ob.pos;
    return {{}, false, std::move(out)};
}

// One xz block too large to decode ahead, decoded as it is read; its check
// and its size in the index are verified at its end.
class XzBlockReader final : public ByteReader {
public:
    XzBlockReader(std::shared_ptr<const RandomAccessSource> src, const Piece& p)
        : src_(std::move(src)), piece_(p), in_(std::size_t{64} * 1024) {}
    // s_ starts as LZMA_STREAM_INIT, so this also holds when init failed before a decoder was set
    // up.
    ~XzBlockReader() override { lzma_end(&s_); }

    CodecResult<void> init(const DecoderOptions& o) {
        // An xz block header is at most 1024 bytes, so this holds any of them whole.
        char head[1024];
        ZORVIK_TRY_ASSIGN(auto got, src_->read_at(head, std::min<std::uint64_t>(sizeof head, piece_.in_size), piece_.in_offset));
        const auto* bytes = reinterpret_cast<const uint8_t*>(head);
        // The decoder keeps a pointer to the block record (and so its filters) while it runs.
        lzma_filter* filters = filters_;
        ZORVIK_TRY(start_xz_block(bytes, got, piece_, o, block_, filters));
        lzma_ret rc = lzma_block_decoder(&s_, &block_);
        // The filter options are needed only while the decoder is set up, so they are freed
        // whether or not that worked.
        lzma_filters_free(filters, nullptr);
        if (rc != LZMA_OK) return std::unexpected(xz_error(rc));
        // Reading goes on just behind the header, where the block decoder expects its input to
        // start.
        at_ = piece_.in_offset + block_.header_size;
        return {};
    }

    CodecResult<std::size_t> read(char* buf, std::size_t n) override {
        if (ended_ || n == 0) return 0;
        s_.next_out = reinterpret_cast<uint8_t*>(buf);
        s_.avail_out = n;
        // Goes on until at least one byte has been produced, because a return of 0 tells the
        // caller that the piece is over.
        while (s_.avail_out == n) {
            if (s_.avail_in == 0) {
                // Input stops at the end of the piece, so the decoder cannot run into the next
                // block.
                std::uint64_t end = piece_.in_offset + piece_.in_size;
                ZORVIK_TRY_ASSIGN(auto got, src_->read_at(in_.data(), std::min<std::uint64_t>(in_.size(), end - at_), at_));
                at_ += got;
                s_.next_in = reinterpret_cast<const uint8_t*>(in_.data());
                s_.avail_in = got;
            }
            // No input after a refill means the piece is used up. LZMA_FINISH tells the decoder
            // so, and if it still yields nothing the block was cut short.
            bool last_input = s_.avail_in == 0;
            std::size_t before = s_.avail_out;
            lzma_ret rc = lzma_code(&s_, last_input ? LZMA_FINISH : LZMA_RUN);
            produced_ += before - s_.avail_out;
            if (rc == LZMA_STREAM_END) {
                ended_ = true;
                // The decoder checks the block against itself; this compares its output with the
                // size in the index, as decode_xz does for pieces decoded ahead.
                if (produced_ != piece_.out_size)
                    return std::unexpected(CodecError::invalid("corrupt xz data: data error"));
                break;
            }
            if (rc != LZMA_OK) return std::unexpected(xz_error(rc));
            if (last_input && s_.avail_out == n) return std::unexpected(cut_error(Format::Xz));
        }
        return n - s_.avail_out;
    }

private:
    std::shared_ptr<const RandomAccessSource> src_;
    Piece piece_;
    std::vector<char> in_;
    lzma_stream s_ = LZMA_STREAM_INIT;
    lzma_block block_{};
    lzma_filter filters_[LZMA_FILTERS_MAX + 1]{};
    std::uint64_t at_ = 0;
    std::uint64_t produced_ = 0;
    bool ended_ = false;
};

// ---- the reader ----

class ParallelReader final : public ByteReader {
public:
    ParallelReader(Format format, std::shared_ptr<const RandomAccessSource> src, std::vector<Piece> pieces,
                   const DecoderOptions& o, std::uint64_t piece_limit)
        : format_(format),
          src_(std::move(src)),
          pieces_(std::move(pieces)),
          opts_(o),
          policy_(o, 0),
          piece_limit_(std::max<std::uint64_t>(1, piece_limit)),
          slots_(pieces_.size()),
          budget_(o.memory_limit) {
        // policy_ was built from the caller's options just before. Clearing the callback in this
        // copy keeps a decoder opened for one piece from reporting points with offsets relative to
        // that piece.
        opts_.on_restart_point = nullptr;
        std::uint64_t largest = 1;
        // Unknown sizes count as the piece limit, the most such a piece can take up.
        for (const Piece& p : pieces_) largest = std::max(largest, std::min(p.out_size, piece_limit_));
        // Pieces of 16 MiB allow 128 / 16 = 8 in flight. For pieces above 64 MiB the floor of 2
        // applies, so one can be decoded while another is read.
        ahead_ = static_cast<std::size_t>(std::max<std::uint64_t>(2, kOutputBudget / largest));
    }
    ~ParallelReader() override {
        {
            std::lock_guard lock(m_);
            // Set under the lock so that a worker between testing its condition and going to sleep
            // cannot miss it. Workers in the middle of a piece finish it first, so the joins below
            // may take a while.
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // Starts up to `n` workers; false when none could start.
    bool start(unsigned n) {
        // One piece for each worker and one for the reader: with 4 workers and room for 8, the
        // window is 5. This is written before the first thread exists and not changed afterwards.
        ahead_ = std::min<std::size_t>(ahead_, n + 1);
        for (unsigned i = 0; i < n; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // The system has no more threads to give; those already started carry on.
                break;
            }
        }
        return !threads_.empty();
    }

    CodecResult<std::size_t> read(char* buf, std::size_t n) override { return take(buf, n); }
    CodecResult<std::uint64_t> skip(std::uint64_t n) override {
        std::uint64_t done = 0;
        while (done < n) {
            // Passed-by data is still decoded, and thereby checked. The 1 GiB cap keeps the
            // request within size_t even where that has 32 bits. If an error stops take partway,
            // the loop asks again and gets the stored error, so the skip fails as a whole.
            ZORVIK_TRY_ASSIGN(auto got, take(nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(n - done, 1ull << 30))));
            if (got == 0) break;
            done += got;
        }
        return done;
    }

private:
    struct Slot {
        bool ready = false;
        Decoded decoded;
    };

    void work() {
        Buffer in;  // the compressed piece
        for (;;) {
            std::size_t i;
            {
                std::unique_lock lock(m_);
                // With current_ = 3 and ahead_ = 5, pieces 3 to 7 may be taken; 8 has to wait
                // until the reader moves on. This bounds the decoded output that piles up when
                // reading is slow.
                cv_.wait(lock, [&] { return stop_ || (next_ < pieces_.size() && next_ < current_ + ahead_); });
                if (stop_) return;
                // Claimed under the lock, so each piece goes to exactly one worker.
                i = next_++;
            }
            const Piece& p = pieces_[i];
            Decoded d;
            // Known in advance to be too large, so nothing is read or decoded here; the reader
            // gets an otherwise empty result.
            if (p.out_size != kUnknown && p.out_size > piece_limit_) {
                d.by_reader = true;
            } else {
                Buffer out;
                {
                    std::lock_guard lock(m_);
                    // Buffers of pieces already read are used again to save allocations; with none
                    // spare, decoding starts from an empty one.
                    if (!spare_.empty()) {
                        out = std::move(spare_.back());
                        spare_.pop_back();
                    }
                }
                d = format_ == Format::Xz ? decode_xz(*src_, p, opts_, budget_, in, std::move(out))
                                          : decode_zstd(*src_, p, opts_, budget_, piece_limit_, in, std::move(out));
            }
            {
                std::lock_guard lock(m_);
                slots_[i].decoded = std::move(d);
                slots_[i].ready = true;
            }
            // Workers and reader wait on the same condition variable, so waking just one could
            // pick a worker while the reader goes on sleeping.
            cv_.notify_all();
        }
    }

    // Moves to the next piece: waits for it, notes its restart point.
    CodecResult<bool> next_piece() {
        // The first call must not advance, since current_ already points at piece 0; started_
        // tells it from the later ones.
        if (current_ + 1 >= pieces_.size() && started_) return false;
        Decoded d;
        {
            std::unique_lock lock(m_);
            if (started_) {
                slots_[current_] = Slot{};
                // Changed under the lock because workers read it in their wait condition.
                ++current_;
                // The piece read: its memory serves a later one.
                if (data_.capacity > 0) spare_.push_back(std::move(data_));
                // Moving a Buffer takes its memory but leaves its capacity and size numbers
                // behind. Without this reset, data_ would claim memory it no longer has and could
                // be handed out as a spare.
                data_ = Buffer{};
            }
            started_ = true;
            cv_.notify_all();  // the window moved on
            // Later pieces may be ready earlier; they stay in their slots, which is what keeps the
            // output in order.
            cv_.wait(lock, [&] { return slots_[current_].ready; });
            d = std::move(slots_[current_].decoded);
        }
        const Piece& p = pieces_[current_];
        if (p.xz_stream != kUnknown) {
            // As the serial decoder: a later stream starts fresh at its header.
            if (policy_.due(p.xz_stream, sizeof(RestartPoint))) {
                RestartPoint pt;
                pt.input_offset = p.xz_stream;
                pt.output_offset = out_total_;
                policy_.take(std::move(pt));
            }
        } else if (policy_.due(p.in_offset, sizeof(RestartPoint))) {
            RestartPoint pt;
            pt.input_offset = p.in_offset;
            pt.output_offset = out_total_;
            if (format_ == Format::Xz) {
                // This point lies inside a stream, behind the header that names the check, so the
                // check type is recorded with it.
                pt.fresh = false;
                pt.xz_check = p.xz_check;
            }
            policy_.take(std::move(pt));
        }
        // Looked at only now, when the reader reaches the piece: a failure further ahead does not
        // hold back the good data before it.
        if (!d.status) return std::unexpected(d.status.error());
        if (d.by_reader) {
            if (format_ == Format::Xz) {
                auto r = std::make_unique<XzBlockReader>(src_, p);
                ZORVIK_TRY(r->init(opts_));
                inline_ = std::move(r);
            } else {
                // Starts at in_offset, so the decoder opened here also reads the skippable frames
                // before the frame.
                auto range = std::make_unique<RangeReader>(src_, p.in_offset, p.in_size);
                ZORVIK_TRY_ASSIGN(auto r, open_decoder(format_, std::move(range), opts_));
                inline_ = std::move(r);
            }
        } else {
            data_ = std::move(d.out);
            data_pos_ = 0;
        }
        return true;
    }

    // Reads into buf, or passes bytes by when buf is null.
    CodecResult<std::size_t> take(char* buf, std::size_t n) {
        // An error is final: once one is stored, each later call returns it again.
        if (error_) return std::unexpected(*error_);
        std::size_t done = 0;
        while (done < n) {
            if (data_pos_ < data_.size) {
                std::size_t k = std::min(n - done, data_.size - data_pos_);
                if (buf) std::memcpy(buf + done, data_.bytes.get() + data_pos_, k);
                data_pos_ += k;
                done += k;
                out_total_ += k;
                continue;
            }
            if (inline_) {
                // To the end of the piece (the decoder checks its end).
                CodecResult<std::size_t> got = 0;
                if (buf) {
                    got = inline_->read(buf + done, n - done);
                } else {
                    auto skipped = inline_->skip(n - done);
                    if (!skipped) {
                        got = std::unexpected(skipped.error());
                    } else {
                        got = static_cast<std::size_t>(*skipped);
                    }
                }
                if (!got) {
                    error_ = got.error();
                    break;
                }
                if (*got > 0) {
                    done += *got;
                    out_total_ += *got;
                    continue;
                }
                // A count of 0 means the piece is finished, so its decoder is dropped and the next
                // piece is fetched.
                inline_.reset();
            }
            // Both are cleared together: resetting only the position would deliver the finished
            // piece a second time if there is no next one.
            data_.size = 0;
            data_pos_ = 0;
            auto more = next_piece();
            if (!more) {
                error_ = more.error();
                break;
            }
            if (!*more) break;
        }
        // Bytes obtained before an error are returned first, and the error comes with the next
        // call. If 100 bytes were asked for and the data fails after 60, this call returns 60.
        if (done == 0 && error_) return std::unexpected(*error_);
        return done;
    }

    Format format_;
    std::shared_ptr<const RandomAccessSource> src_;
    // Constant after construction, so workers read it without the lock. It is declared before
    // slots_, which is sized from it.
    const std::vector<Piece> pieces_;
    DecoderOptions opts_;
    detail::RestartPolicy policy_;
    std::uint64_t piece_limit_;

    std::mutex m_;
    std::condition_variable cv_;
    // One slot for each piece, sized once. The vector never grows, so indexes stay valid, and the
    // window limits how many hold output at a time.
    std::vector<Slot> slots_;
    std::size_t next_ = 0;     // the next piece a worker takes
    std::size_t current_ = 0;  // the piece the reader is in
    std::size_t ahead_ = 2;    // pieces in flight, the reader's included
    bool stop_ = false;
    std::vector<Buffer> spare_;  // output memory of pieces read, for later ones
    std::vector<std::thread> threads_;
    MemoryBudget budget_;

    // The reader's side.
    bool started_ = false;
    Buffer data_;
    std::size_t data_pos_ = 0;
    std::unique_ptr<ByteReader> inline_;  // a piece the reader decodes itself
    std::uint64_t out_total_ = 0;
    std::optional<CodecError> error_;
};

}  // namespace

CodecResult<std::shared_ptr<RandomAccessSource>> fd_source(int fd) {
    struct stat st;
    // fstat supplies the size that the search for pieces relies on; a failure is reported here and
    // no source is made.
    if (::fstat(fd, &st) != 0) return std::unexpected(CodecError::io(base::last_os_error_text()));
    return std::make_shared<FdSource>(fd, static_cast<std::uint64_t>(st.st_size));
}

std::shared_ptr<RandomAccessSource> memory_source(std::string_view data) {
    return std::make_shared<MemorySource>(data);
}

// Returning nullptr is not an error report: it says that this data, or this format with these
// options, is not decoded in parallel, and the caller must read it another way.
std::unique_ptr<ByteReader> open_parallel_decoder(Format format, std::shared_ptr<const RandomAccessSource> source,
                                                  unsigned threads, const DecoderOptions& options,
                                                  std::uint64_t piece_limit) {
    if (!source || threads < 1) return nullptr;
    std::optional<std::vector<Piece>> pieces;
    // xz_pieces collects the blocks of all streams up to the end of the data, which fits only when
    // the options ask for concatenated streams to be read.
    if (format == Format::Xz && options.concatenated) {
        pieces = xz_pieces(*source, options);
    } else if (format == Format::Zstd) {
        pieces = zstd_pieces(*source, options);
    }
    // A single piece leaves nothing to share out among threads.
    if (!pieces || pieces->size() < 2) return nullptr;
    // More workers than pieces would have nothing to do: 8 threads and 3 pieces give 3 workers.
    unsigned n = static_cast<unsigned>(std::min<std::size_t>(threads, pieces->size()));
    auto reader = std::make_unique<ParallelReader>(format, std::move(source), std::move(*pieces), options, piece_limit);
    // Without a single worker no slot would ever become ready and the first read would wait
    // forever, so the reader is given up.
    if (!reader->start(n)) return nullptr;
    return reader;
}

}  // namespace zorvik::codec
