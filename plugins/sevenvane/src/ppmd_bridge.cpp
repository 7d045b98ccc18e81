/*
 * Decodes one 7z block with libarchive by presenting it as a small 7z archive of its own that
 * holds a single file. The entry function at the end checks the coders and packed stream indexes,
 * then builds a stream whose virtual archive has a signature and header made in memory. Opening
 * the stream loads the library and moves to that one file; each read then makes libarchive call
 * back for raw bytes at a shared position. Packed data is not held in memory as a whole but
 * fetched from the source on demand, so the source must outlive the stream.
 */
#include "ppmd_bridge.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "zorvik/base/lazy_library.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::sevenvane {
namespace {

// Writes a 7z variable-length number: the leading one bits of the first byte count the extra
// bytes, its remaining bits hold the top of the value, and the low bytes follow, lowest first. For
// 300, extra is 1, the first byte is 0x80 | 1 = 0x81 and the next is 0x2c.
void put_number(std::string& out, std::uint64_t v) {
    int extra = 0;
    while (extra < 8 && v >= (std::uint64_t{1} << (7 * (extra + 1)))) ++extra;
    // From 2^56 on, the first byte has no room for value bits, so it is all ones and the full
    // eight bytes follow.
    if (extra == 8) {
        out += static_cast<char>(0xff);
        for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
        return;
    }
    // The cast keeps the low byte of the shifted mask: 0x00 for no extra bytes, 0x80 for one, 0xc0
    // for two.
    auto first = static_cast<std::uint8_t>(0xff00 >> extra);
    first |= static_cast<std::uint8_t>(v >> (8 * extra));
    out += static_cast<char>(first);
    for (int i = 0; i < extra; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Fixed-width little-endian form, used by the signature header where 7z allows no variable-length
// numbers.
void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The virtual archive: a signature header, the block's packed streams taken
// from the real file, and a header that describes one file holding the
// whole block.
class VirtualArchive {
public:
    // Indexes pack_offsets and pack_sizes without a check, so the caller must have verified that
    // the folder's packed streams exist. The order of the bytes written below is fixed by the 7z
    // format.
    VirtualArchive(const PackSource& source, const Archive& archive, const Folder& folder) : source_(source) {
        std::uint64_t packed_total = 0;
        for (std::size_t k = 0; k < folder.packed_in.size(); ++k) {
            std::uint64_t p = folder.first_pack + k;
            ranges_.push_back({archive.pack_offsets[p], archive.pack_sizes[p]});
            packed_total += archive.pack_sizes[p];
        }
        std::string h;
        h += '\x01';
        h += '\x04';
        h += '\x06';
        // Pack position 0 counts from the end of the 32-byte signature header, which is where
        // read_at() places the first range.
        put_number(h, 0);
        put_number(h, ranges_.size());
        h += '\x09';
        for (const auto& r : ranges_) put_number(h, r.size);
        h += '\x00';
        h += '\x07';
        h += '\x0b';
        // One folder, followed by a zero byte saying that its description is inline.
        put_number(h, 1);
        h += '\x00';
        put_number(h, folder.coders.size());
        for (const auto& c : folder.coders) {
            // The low bits of the flag byte hold the length of the method id, 0x10 announces
            // stream counts and 0x20 properties. A three-byte id with one input, one output and
            // properties gives 0x23.
            std::uint8_t flags = static_cast<std::uint8_t>(c.method.size());
            const bool complex = c.num_in != 1 || c.num_out != 1;
            if (complex) flags |= 0x10;
            if (!c.props.empty()) flags |= 0x20;
            h += static_cast<char>(flags);
            h += c.method;
            if (complex) {
                put_number(h, c.num_in);
                put_number(h, c.num_out);
            }
            if (!c.props.empty()) {
                put_number(h, c.props.size());
                h += c.props;
            }
        }
        // The number of binds is not written, since a reader derives it as the total of output
        // streams less one.
        for (const auto& b : folder.binds) {
            put_number(h, b.in_index);
            put_number(h, b.out_index);
        }
        // With a single packed stream the format omits its index, because the one unbound input
        // can be found from the binds.
        if (folder.packed_in.size() > 1) {
            for (auto in : folder.packed_in) put_number(h, in);
        }
        // One size per coder output, not just the final one. No CRC section follows, so libarchive
        // has no checksum to compare the block with.
        h += '\x0c';
        for (auto s : folder.unpack_sizes) put_number(h, s);
        h += '\x00';
        h += std::string("\x08\x00", 2);  // substreams: one, as libarchive wants them spelled out
        h += '\x00';
        h += '\x05';
        put_number(h, 1);
        // A zero byte for inline names, then "b" and its terminator in UTF-16LE. The literal is
        // split so that the b is not taken as a hex digit of the escape, and the length of 5 keeps
        // the embedded zeros.
        std::string names("\x00" "b\x00\x00\x00", 5);
        h += '\x11';
        put_number(h, names.size());
        h += names;
        h += '\x00';
        h += '\x00';
        header_ = h;
        // These 20 bytes locate the header: its offset past the signature header, its size and its
        // CRC. They are built first because the signature header stores a CRC over them; 8 + 4 +
        // 20 bytes make the 32.
        std::string tail;
        put_le(tail, packed_total, 8);
        put_le(tail, header_.size(), 8);
        put_le(tail, crc32_update(0, header_.data(), header_.size()), 4);
        sig_ = std::string("7z\xbc\xaf\x27\x1c\x00\x04", 8);
        put_le(sig_, crc32_update(0, tail.data(), tail.size()), 4);
        sig_ += tail;
        size_ = 32 + packed_total + header_.size();
    }

    std::uint64_t size() const { return size_; }

    // Bytes at `pos` into buf_; the count.
    SzResult<std::size_t> read_at(std::uint64_t pos, char* buf, std::size_t len) {
        // A count of zero means end of archive to libarchive, so it is returned only here.
        if (pos >= size_) return 0;
        len = static_cast<std::size_t>(std::min<std::uint64_t>(len, size_ - pos));
        // A read stops at the border of the region it starts in, and the caller comes back for the
        // rest at the advanced position.
        if (pos < 32) {
            std::size_t n = std::min<std::size_t>(len, 32 - pos);
            std::memcpy(buf, sig_.data() + pos, n);
            return n;
        }
        // Walks the ranges as if they lay end to end. With ranges of 100 and 50 bytes, position
        // 140 passes the first, which ends at 132, and reads from 8 bytes into the second; the
        // header then starts at 182.
        std::uint64_t at = 32;
        for (const auto& r : ranges_) {
            if (pos < at + r.size) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, at + r.size - pos));
                auto got = source_.pread(buf, n, r.offset + (pos - at));
                if (!got) return got;
                // Passing on a zero in mid-range would look like a normal end, so a truncated file
                // becomes an error.
                if (*got == 0) return std::unexpected(SzError::other("unexpected end of archive"));
                return got;
            }
            at += r.size;
        }
        // Past all ranges and below size_, so the offset is inside the header.
        std::size_t off = static_cast<std::size_t>(pos - at);
        std::size_t n = std::min(len, header_.size() - off);
        std::memcpy(buf, header_.data() + off, n);
        return n;
    }

private:
    // A packed stream's place in the real file, not in the virtual one.
    struct Range {
        std::uint64_t offset;
        std::uint64_t size;
    };
    const PackSource& source_;
    std::vector<Range> ranges_;
    std::string sig_;
    std::string header_;
    std::uint64_t size_ = 0;
};

// libarchive, which only PPMd and BCJ2 blocks need, is loaded on their
// first use: it maps ICU, libxml2 and six more libraries that every start
// of the plugin would pay for otherwise.
#define SEVENVANE_LIBARCHIVE_FUNCTIONS(X)                                                                    \
    X(archive_error_string) X(archive_read_data) X(archive_read_free) X(archive_read_new)                    \
    X(archive_read_next_header) X(archive_read_open1) X(archive_read_set_callback_data)                      \
    X(archive_read_set_read_callback) X(archive_read_set_seek_callback) X(archive_read_set_skip_callback)    \
    X(archive_read_support_format_7zip)
// The same name list declares the pointers here and binds them below, so a function added to it
// gets both.
struct Libarchive {
    SEVENVANE_LIBARCHIVE_FUNCTIONS(ZORVIK_FUNCTION_POINTER)
};
const base::LazyLibrary<Libarchive> kLibarchive("libarchive.so.13",
                                                [](void* library, Libarchive& table) -> const char* {
                                                    SEVENVANE_LIBARCHIVE_FUNCTIONS(ZORVIK_BIND_FUNCTION)
                                                    return nullptr;
                                                });

// libarchive keeps a pointer to this object as callback data, so it must stay at one address after
// open(). read() may be called only once open() has succeeded.
class LibarchiveStream final : public ByteStream {
public:
    LibarchiveStream(const PackSource& source, const Archive& archive, const Folder& folder, std::uint64_t size)
        : virt_(source, archive, folder), buf_(1 << 16), left_(size) {}
    ~LibarchiveStream() override {
        // la_ is set before a_, so a non-null handle implies a loaded table.
        if (a_ != nullptr) la_->archive_read_free(a_);
    }

    SzResult<void> open() {
        auto loaded = kLibarchive.load();
        if (!loaded) return std::unexpected(SzError::other(loaded.error()));
        la_ = *loaded;
        a_ = la_->archive_read_new();
        if (a_ == nullptr) return std::unexpected(SzError::other("cannot start libarchive"));
        // Only the 7z reader is registered, so no other format is tried on these bytes.
        la_->archive_read_support_format_7zip(a_);
        la_->archive_read_set_callback_data(a_, this);
        la_->archive_read_set_read_callback(a_, &LibarchiveStream::on_read);
        // The 7z header lies at the end of the archive, so the reader has to seek to it before it
        // can list anything.
        la_->archive_read_set_seek_callback(a_, &LibarchiveStream::on_seek);
        la_->archive_read_set_skip_callback(a_, &LibarchiveStream::on_skip);
        if (la_->archive_read_open1(a_) != ARCHIVE_OK) return std::unexpected(error());
        struct archive_entry* entry = nullptr;
        // The single entry's data is the whole block, so this one step makes read() ready.
        if (la_->archive_read_next_header(a_, &entry) != ARCHIVE_OK) return std::unexpected(error());
        return {};
    }

    SzResult<std::size_t> read(char* buf, std::size_t len) override {
        if (left_ == 0 || len == 0) return 0;
        // Never asks for more than the block's declared size; when left_ reaches zero the stream
        // ends without another call.
        len = static_cast<std::size_t>(std::min<std::uint64_t>(len, left_));
        la_ssize_t n = la_->archive_read_data(a_, buf, len);
        if (n < 0) return std::unexpected(error());
        // Data ending while left_ is above zero means a short block, reported as an error rather
        // than as a normal end.
        if (n == 0) return std::unexpected(SzError::other("unexpected end of data"));
        left_ -= static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }

private:
    SzError error() const {
        // A failure of the source itself says more than the text libarchive derives from a failed
        // callback.
        if (!failure_.empty()) return SzError::other(failure_);
        const char* text = a_ != nullptr ? la_->archive_error_string(a_) : nullptr;
        return SzError::other(text != nullptr ? text : "decoding failed");
    }

    // Hands out buf_ itself, which the next call overwrites; libarchive needs a block only until
    // it asks for another.
    static la_ssize_t on_read(struct archive*, void* self_ptr, const void** out) {
        auto* self = static_cast<LibarchiveStream*>(self_ptr);
        auto n = self->virt_.read_at(self->pos_, self->buf_.data(), self->buf_.size());
        if (!n) {
            self->failure_ = n.error().text;
            return -1;
        }
        self->pos_ += *n;
        *out = self->buf_.data();
        return static_cast<la_ssize_t>(*n);
    }

    // A whence other than SEEK_SET or SEEK_CUR counts from the end: with a size of 500, offset -20
    // leads to 480. Positions past the end are accepted and read as end of archive.
    static la_int64_t on_seek(struct archive*, void* self_ptr, la_int64_t offset, int whence) {
        auto* self = static_cast<LibarchiveStream*>(self_ptr);
        std::int64_t base = whence == SEEK_SET ? 0
                            : whence == SEEK_CUR ? static_cast<std::int64_t>(self->pos_)
                                                 : static_cast<std::int64_t>(self->virt_.size());
        std::int64_t to = base + offset;
        if (to < 0) return ARCHIVE_FATAL;
        self->pos_ = static_cast<std::uint64_t>(to);
        return to;
    }

    // Skipping only moves the position, so packed bytes passed over are not read from the source.
    static la_int64_t on_skip(struct archive*, void* self_ptr, la_int64_t request) {
        auto* self = static_cast<LibarchiveStream*>(self_ptr);
        if (request < 0) return 0;
        self->pos_ += static_cast<std::uint64_t>(request);
        return request;
    }

    VirtualArchive virt_;
    std::vector<char> buf_;
    std::uint64_t pos_ = 0;
    std::uint64_t left_;
    const Libarchive* la_ = nullptr;  // set by open()
    struct archive* a_ = nullptr;
    std::string failure_;
};

}  // namespace

// Does its checks before the library is loaded, so a refused block costs no start of libarchive.
// The password is ignored, since a block with an AES coder is turned down.
SzResult<std::unique_ptr<ByteStream>> open_block_through_libarchive(const PackSource& source, const Archive& archive,
                                                                    const Folder& folder, const std::string&,
                                                                    const ReadLimits& limits) {
    for (const auto& c : folder.coders) {
        if (c.method == method::kAes) {
            return std::unexpected(SzError::other(fmt::format("unsupported method: encrypted {}",
                                                              method_name(folder.coders.front().method))));
        }
        if (c.method == method::kPpmd) {
            // The properties are one byte of model order followed by four of memory size, hence
            // the read from offset 1.
            if (c.props.size() != 5) return std::unexpected(SzError::other("bad PPMd properties"));
            std::uint32_t mem = 0;
            std::memcpy(&mem, c.props.data() + 1, 4);
            if (mem > limits.max_decoder_memory) {
                return std::unexpected(SzError::other(fmt::format("PPMd model of {} bytes is above the limit of {} bytes",
                                                                  mem, limits.max_decoder_memory)));
            }
        }
        // The dictionary size follows one byte of packed parameters. Shorter properties are not
        // judged here and go on to libarchive.
        if (c.method == method::kLzma && c.props.size() >= 5) {
            std::uint32_t dict = 0;
            std::memcpy(&dict, c.props.data() + 1, 4);
            if (dict > limits.max_decoder_memory) {
                return std::unexpected(SzError::other(fmt::format(
                    "LZMA dictionary of {} bytes is above the limit of {} bytes", dict, limits.max_decoder_memory)));
            }
        }
    }
    // The virtual archive's constructor relies on this check when it looks up offsets and sizes.
    for (std::size_t k = 0; k < folder.packed_in.size(); ++k) {
        if (folder.first_pack + k >= archive.pack_sizes.size()) {
            return std::unexpected(SzError::other("bad packed stream index"));
        }
    }
    auto s = std::make_unique<LibarchiveStream>(source, archive, folder, folder.unpack_size());
    // On failure the error is returned and the stream's destructor frees the handle, if one was
    // made.
    ZORVIK_TRY(s->open());
    return s;
}

}  // namespace zorvik::sevenvane
