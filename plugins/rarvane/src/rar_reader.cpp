/*
 * Decodes a RAR archive from front to back with libarchive, which pulls its bytes through
 * callbacks over the volume set, joined into one run of bytes and addressed by pos_. After open(),
 * next() yields one header at a time, and read() or skip() then work on the data of the entry that
 * header describes. Errors from libarchive go through failure(), which turns message text into a
 * RAR result code, with the stage at which the call failed deciding the unclear cases. An error
 * from the volumes themselves is kept in stream_error_ and outranks whatever libarchive says about
 * it.
 */
#include "rar_reader.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "zorvik/base/path.hpp"

namespace zorvik::rarvane {

namespace {

constexpr std::size_t kStreamBuffer = 256uz * 1024;

// The search is case-sensitive, so callers drop a word's first letter to match both spellings:
// "ncrypt" finds "Encrypted" and "encryption".
bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

// Some codes depend on the stage: kRarBadData reads "Archive header damaged" at Open, but "File
// CRC error" at Process.
std::string rar_code_text(int code, RarStage stage) {
    switch (code) {
        case kRarSuccess:
            return "Success";
        case kRarEndArchive:
            return "Archive end";
        case kRarNoMemory:
            return "Not enough memory";
        case kRarBadData:
            return stage == RarStage::Open     ? "Archive header damaged"
                   : stage == RarStage::Header ? "File header damaged"
                                               : "File CRC error";
        case kRarBadArchive:
            return "Not a RAR archive";
        case kRarUnknownFormat:
            return stage == RarStage::Open ? "Unknown encryption" : "Unknown archive format";
        case kRarOpen:
            return stage == RarStage::Process ? "Could not open next volume" : "Could not open archive";
        case kRarCreate:
            return "Could not create file";
        case kRarClose:
            return "Could not close file";
        case kRarRead:
            return "Read error";
        case kRarWrite:
            return "Write error";
        case kRarSmallBuffer:
            return "Archive comment was truncated to fit to buffer";
        case kRarUnknown:
            return "Unknown error";
        case kRarMissingPassword:
            return "Password for encrypted archive not specified";
        case kRarReference:
            return "Cannot open file source for reference record";
        case kRarBadPassword:
            return "Wrong password was specified";
        default:
            return fmt::format("Unknown result code {}", code);
    }
}

// The reader is owned from the start, so each early return also frees the libarchive handle
// through the destructor.
std::expected<std::unique_ptr<RarReader>, RarFailure> RarReader::open(const std::vector<std::string>& volumes) {
    auto set = VolumeSet::open_paths(volumes);
    if (!set) return std::unexpected(RarFailure{kRarOpen, set.error()});
    std::unique_ptr<RarReader> r(new RarReader());
    r->volumes_ = std::move(*set);
    r->buffer_.resize(kStreamBuffer);
    r->a_ = archive_read_new();
    if (!r->a_) return std::unexpected(RarFailure{kRarNoMemory, "archive_read_new"});
    // No filters: a compressed or renamed file of another kind is not taken.
    archive_read_support_format_rar(r->a_);
    archive_read_support_format_rar5(r->a_);
    archive_read_set_read_callback(r->a_, &RarReader::read_callback);
    archive_read_set_skip_callback(r->a_, &RarReader::skip_callback);
    archive_read_set_seek_callback(r->a_, &RarReader::seek_callback);
    // libarchive keeps this raw pointer for every callback. It stays valid after the return
    // because only the unique_ptr moves, while the reader keeps its heap address.
    archive_read_set_callback_data(r->a_, r.get());
    if (archive_read_open1(r->a_) != ARCHIVE_OK) {
        RarFailure f = r->failure(RarStage::Open);
        const char* msg = archive_error_string(r->a_);
        // A volume that could not be read keeps its read error; only without one does an
        // unrecognised format, or no message at all, mean the file is not RAR.
        if (!r->stream_error_ && (!msg || has(msg, "Unrecognized") || has(msg, "format"))) f.code = kRarBadArchive;
        return std::unexpected(f);
    }
    return r;
}

RarReader::~RarReader() {
    // Freeing also closes the archive, and this runs before the members are destroyed, so the
    // volumes and buffer outlive the handle. The handle is null if open() failed before creating
    // it.
    if (a_) archive_read_free(a_);
}

// Lends libarchive the reader's own buffer, which the next call overwrites. A return of 0 tells
// the library that the input has ended.
la_ssize_t RarReader::read_callback(::archive* a, void* self, const void** buf) {
    auto* r = static_cast<RarReader*>(self);
    auto n = r->volumes_.read_at(r->pos_, r->buffer_.data(), r->buffer_.size());
    if (!n) {
        r->stream_error_ = n.error();
        archive_set_error(a, EIO, "%s", n.error().c_str());
        return -1;
    }
    *buf = r->buffer_.data();
    r->pos_ += *n;
    return static_cast<la_ssize_t>(*n);
}

la_int64_t RarReader::skip_callback(::archive*, void* self, la_int64_t request) {
    auto* r = static_cast<RarReader*>(self);
    if (request <= 0) return 0;
    // The inner min keeps the subtraction from wrapping. With 1000 bytes in total and pos_ at 900,
    // a request for 300 skips 100, and the return value reports that shorter step.
    const std::uint64_t left = r->volumes_.size() - std::min(r->pos_, r->volumes_.size());
    const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(request), left);
    r->pos_ += n;
    return static_cast<la_int64_t>(n);
}

la_int64_t RarReader::seek_callback(::archive*, void* self, la_int64_t offset, int whence) {
    auto* r = static_cast<RarReader*>(self);
    const la_int64_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? static_cast<la_int64_t>(r->pos_)
                                                 : static_cast<la_int64_t>(r->volumes_.size());
    // Only a positive offset can overflow, since base is never negative.
    if (offset > 0 && base > INT64_MAX - offset) return ARCHIVE_FATAL;
    const la_int64_t target = base + offset;
    if (target < 0) return ARCHIVE_FATAL;
    // A target past the end is clamped, so the returned position may differ from the one asked
    // for: 50 past the end of 1000 bytes gives 1000.
    r->pos_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(target), r->volumes_.size());
    return static_cast<la_int64_t>(r->pos_);
}

// The order of the tests matters, as one message can match several. Text naming both encryption
// and "not supported" becomes kRarMissingPassword, because the password test comes before the
// format test.
RarFailure RarReader::failure(RarStage stage) const {
    const char* raw = archive_error_string(a_);
    std::string msg = raw ? raw : "";
    const int err = archive_errno(a_);
    RarFailure f{kRarUnknown, msg};
    if (stream_error_) {
        f = {kRarRead, *stream_error_};
    } else if (err == ENOMEM) {
        f.code = kRarNoMemory;
    } else if (has(msg, "ncrypt") || has(msg, "assword")) {
        f.code = kRarMissingPassword;
    } else if (has(msg, "olid") || has(msg, "nsupported") || has(msg, "not supported") || has(msg, "Parsing filters") ||
               (has(msg, "Invalid") && has(msg, "version"))) {
        f.code = kRarUnknownFormat;
    } else if (has(msg, "CRC") || has(msg, "hecksum")) {
        f.code = kRarBadData;
    } else if (has(msg, "runcated") || has(msg, "remature") || has(msg, "end of")) {
        // Input that ends early is a read error while data is being extracted, but damage when a
        // header was being parsed.
        f.code = stage == RarStage::Process ? kRarRead : kRarBadData;
    } else if (stage == RarStage::Header) {
        // An unmatched message counts as a damaged header at this stage; at the others it stays
        // kRarUnknown with its text.
        f.code = kRarBadData;
    }
    return f;
}

// Returns an empty optional at the end of the archive, which is not an error.
std::expected<std::optional<RarHeader>, RarFailure> RarReader::next() {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a_, &e);
    const bool first = std::exchange(first_, false);
    if (r == ARCHIVE_EOF) {
        // An end on the very first call with no format detected means there was nothing to
        // recognise, unlike a RAR archive that has no entries.
        if (first && archive_format(a_) == 0) return std::unexpected(RarFailure{kRarBadArchive, "empty file"});
        return std::optional<RarHeader>{};
    }
    // A warning still delivers a usable entry, so it passes here.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        RarFailure f = failure(RarStage::Header);
        const char* msg = archive_error_string(a_);
        if (first && !stream_error_ && msg && has(msg, "Unrecognized")) f.code = kRarBadArchive;
        return std::unexpected(f);
    }
    // The low bits of the format code hold the variant; the mask leaves the family to compare.
    const int base = archive_format(a_) & ARCHIVE_FORMAT_BASE_MASK;
    if (base != ARCHIVE_FORMAT_RAR && base != ARCHIVE_FORMAT_RAR_V5) {
        return std::unexpected(RarFailure{kRarBadArchive, fmt::format("format {:#x}", archive_format(a_))});
    }
    RarHeader h;
    // The name in the locale's encoding (UTF-8) as the library keeps it, or
    // its UTF-8 form; bytes that are neither are shown with U+FFFD and kept
    // to tell such names apart.
    const char* raw = archive_entry_pathname(e);
    const char* utf8 = raw && base::is_valid_utf8(raw) ? nullptr : archive_entry_pathname_utf8(e);
    if (raw && base::is_valid_utf8(raw)) {
        h.name = raw;
    } else if (utf8 && base::is_valid_utf8(utf8)) {
        h.name = utf8;
    } else if (const char* bytes = raw ? raw : utf8) {
        h.name = base::display_lossy(bytes);
        h.raw_name = bytes;
    }
    // An unset or negative size becomes 0, so 0 does not prove that the entry is empty.
    h.size = archive_entry_size_is_set(e) && archive_entry_size(e) > 0
                 ? static_cast<std::uint64_t>(archive_entry_size(e))
                 : 0;
    h.is_dir = archive_entry_filetype(e) == AE_IFDIR;
    h.data_encrypted = archive_entry_is_data_encrypted(e) != 0;
    // Drops the setuid, setgid and sticky bits: 04755 becomes 0755.
    h.mode = static_cast<std::uint32_t>(archive_entry_perm(e)) & 0777u;
    if (archive_entry_mtime_is_set(e)) h.mtime = static_cast<std::int64_t>(archive_entry_mtime(e));
    if (const char* target = archive_entry_hardlink(e)) {
        h.hardlink = base::is_valid_utf8(target) ? std::string(target) : base::display_lossy(target);
    }
    if (archive_entry_filetype(e) == AE_IFLNK) {
        // The target as the library decoded it from the link record (RAR 5)
        // or from the entry's data (RAR 4).
        const char* target = archive_entry_symlink(e);
        if (!target) target = archive_entry_symlink_utf8(e);
        // A link without a readable target is not marked as a symlink.
        if (target) {
            h.is_symlink = true;
            h.link_target = base::is_valid_utf8(target) ? std::string(target) : base::display_lossy(target);
        }
    }
    return std::optional<RarHeader>{std::move(h)};
}

// Returns 0 at the end of the entry's data. Only ARCHIVE_RETRY is tried again; other negative
// results fail, including a warning, which next() would accept.
std::expected<std::size_t, RarFailure> RarReader::read(char* buf, std::size_t len) {
    for (;;) {
        la_ssize_t n = archive_read_data(a_, buf, len);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (n == ARCHIVE_RETRY) continue;
        return std::unexpected(failure(RarStage::Process));
    }
}

// Passes over the rest of the current entry's data. Anything but ARCHIVE_OK fails, and is classed
// as a Process error instead of a header one.
std::expected<void, RarFailure> RarReader::skip() {
    if (archive_read_data_skip(a_) != ARCHIVE_OK) return std::unexpected(failure(RarStage::Process));
    return {};
}

}  // namespace zorvik::rarvane
