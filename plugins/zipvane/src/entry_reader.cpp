/*
 * Opens one entry of a zip archive and yields its decompressed data. EntryReader::open checks the
 * central record against the file and the local header, then stacks the layers: stored bytes,
 * decryption if the entry is encrypted, decoder, and the length and CRC check on top. Later reads
 * pull through that stack, and at its end run the closing check that the AES layer may have left
 * in finish_. File access is by explicit offset, so readers of one archive do not disturb each
 * other's position.
 */
#include "entry_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "lazy_library.hpp"
#include "zip_crypto.hpp"
#include "zorvik/base/bytes.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/os_error.hpp"

namespace zorvik::zipvane {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint16_t kMethodAes = 99;

// A window of the archive file, read with pread (so several readers can
// share one descriptor).
class FileRange final : public ByteSource {
public:
    FileRange(ArchiveHandle file, std::uint64_t offset, std::uint64_t length)
        : file_(std::move(file)), pos_(offset), end_(offset + length) {}
    CodecResult<std::size_t> read(unsigned char* buf, std::size_t n) override {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - pos_));
        if (want == 0) return 0;
        while (true) {
            ssize_t r = ::pread(file_->fd.get(), buf, want, static_cast<off_t>(pos_));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return std::unexpected(CodecError{CodecError::Kind::Io, base::last_os_error_text()});
            // The window was checked against the recorded file size, so reaching the end of the
            // file here means that it has shrunk since. Returning 0 would pass for a normal end of
            // the entry.
            if (r == 0) return std::unexpected(CodecError{CodecError::Kind::InvalidData, "archive file ends inside an entry"});
            pos_ += static_cast<std::uint64_t>(r);
            return static_cast<std::size_t>(r);
        }
    }

private:
    ArchiveHandle file_;
    std::uint64_t pos_, end_;
};

// The stored bytes of a small entry, read together with its local header.
class HeldBytes final : public ByteSource {
public:
    HeldBytes(std::vector<unsigned char> bytes, std::size_t offset, std::size_t length)
        : bytes_(std::move(bytes)), pos_(offset), end_(offset + length) {}
    CodecResult<std::size_t> read(unsigned char* buf, std::size_t n) override {
        const std::size_t take = std::min(n, end_ - pos_);
        if (take > 0) std::memcpy(buf, bytes_.data() + pos_, take);
        pos_ += take;
        return take;
    }

private:
    std::vector<unsigned char> bytes_;
    std::size_t pos_, end_;
};

// Entries whose header and data together are at most this long are read in
// one call; the header's own name and extra field are guessed from the
// central record's name with room to spare (a guess too short costs a read).
constexpr std::uint64_t kReadTogether = 16uz * 1024;
constexpr std::uint64_t kLocalExtraRoom = 128;

std::unexpected<OpenError> zip_fault(ZipError::Kind kind, std::string text) {
    return std::unexpected(OpenError{OpenError::Kind::Zip, {}, {kind, std::move(text)}});
}

}  // namespace

std::expected<ArchiveHandle, std::string> adopt_archive_file(base::UniqueFd fd) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::last_os_error_text());
    auto file = std::make_shared<ArchiveFile>();
    file->fd = std::move(fd);
    // The size is taken once, and the bounds checks in EntryReader::open rely on it.
    file->size = static_cast<std::uint64_t>(st.st_size);
    return file;
}

std::expected<std::unique_ptr<EntryReader>, OpenError> EntryReader::open(const ArchiveHandle& file,
                                                                         const ZipRecord& record,
                                                                         const std::string& password) {
    if (!file) return zip_fault(ZipError::Kind::NotFound, "specified file not found in archive");
    constexpr std::size_t kLocalHeader = 30;
    // The offset is compared first so that the subtraction cannot wrap. With a file of 100 bytes,
    // an offset of 80 leaves 20, too few for the 30 fixed bytes of a header.
    if (record.local_offset > file->size || file->size - record.local_offset < kLocalHeader)
        return zip_fault(ZipError::Kind::Invalid, "local header outside the file");
    // The header, and for a small entry its data too, in one read.
    std::uint64_t ahead = kLocalHeader;
    // A name of 10 bytes and 1000 bytes of data give 30 + 10 + 128 + 1000 = 1168 bytes to read.
    // Above the limit only the 30 fixed bytes are fetched.
    if (record.compressed_size <= kReadTogether)
        ahead = std::min(kLocalHeader + record.name_len + kLocalExtraRoom + record.compressed_size, kReadTogether);
    ahead = std::min(ahead, file->size - record.local_offset);
    std::vector<unsigned char> held(static_cast<std::size_t>(ahead));
    std::size_t got = 0;
    while (got < held.size()) {
        ssize_t r = ::pread(file->fd.get(), held.data() + got, held.size() - got,
                            static_cast<off_t>(record.local_offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(OpenError{OpenError::Kind::Io, base::last_os_error_text(), {}});
        // An early end is no error yet: the code below goes by got, not by the size of held, and
        // needs just the fixed header.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    if (got < kLocalHeader) return zip_fault(ZipError::Kind::Invalid, "local header outside the file");
    const unsigned char* lh = held.data();
    if (base::le32(lh) != kLocalSig) return zip_fault(ZipError::Kind::Invalid, "bad local file header");
    // The local name and extra lengths decide where the data starts, as they may differ from the
    // central record's. Offset 1000 with a name of 5 and an extra field of 28 gives 1063.
    const std::uint64_t data_at = record.local_offset + kLocalHeader + base::le16(lh + 26) + base::le16(lh + 28);
    if (data_at > file->size || record.compressed_size > file->size - data_at)
        return zip_fault(ZipError::Kind::Invalid, "entry data outside the file");

    std::unique_ptr<EntryReader> reader(new EntryReader());
    std::unique_ptr<ByteSource> input;
    const std::uint64_t data_in_held = data_at - record.local_offset;
    // If the guess was long enough the bytes already read are used and the file is not touched
    // again. Otherwise the data is read from the file, including the part that was already
    // fetched.
    if (data_in_held <= got && record.compressed_size <= got - data_in_held)
        input = std::make_unique<HeldBytes>(std::move(held), static_cast<std::size_t>(data_in_held),
                                            static_cast<std::size_t>(record.compressed_size));
    else
        input = std::make_unique<FileRange>(file, data_at, record.compressed_size);
    DecodeParams params{record.method, record.size, record.compressed_size, record.crc};
    bool check_crc = true;
    if (record.encrypted()) {
        if (record.flags & 0x40) return zip_fault(ZipError::Kind::Unsupported, "strong encryption is not supported");
        CryptoOpen opened;
        if (record.method == kMethodAes) {
            if (aes_salt_length(record.aes_strength) == 0)
                return zip_fault(ZipError::Kind::Unsupported, "WinZip AES entry without a valid AES extra field");
            if (auto lib = load_libcrypto(); !lib) return zip_fault(ZipError::Kind::Unsupported, lib.error());
            opened = open_winzip_aes(input, password, record.aes_strength, record.compressed_size, reader->finish_);
            params.method = record.aes_method;
            // The decoder gets the length without the encryption's own bytes. The minimum stops a
            // record shorter than that overhead from wrapping round to a huge size; it becomes 0.
            params.compressed_size = record.compressed_size - std::min<std::uint64_t>(record.compressed_size,
                                                                                     aes_overhead(record.aes_strength));
            // AE-2 leaves the CRC out (it is 0); its authentication code guards the data.
            check_crc = (record.bits & ZipRecord::kAesV2) == 0;
        } else {
            // Flag bit 3 means the CRC was not yet known when the encryption header was written,
            // so the high byte of the DOS time serves as the check. A time of 0x6C32 gives 0x6C;
            // otherwise a CRC of 0xA1B2C3D4 gives 0xA1. Being one byte, it lets about one wrong
            // password in 256 through.
            const auto check = static_cast<std::uint8_t>((record.flags & 8) ? (record.dos_time >> 8) : (record.crc >> 24));
            opened = open_zipcrypto(input, password, check);
            params.compressed_size = record.compressed_size - std::min<std::uint64_t>(record.compressed_size, kZipCryptoHeader);
        }
        if (opened == CryptoOpen::WrongPassword)
            return std::unexpected(OpenError{OpenError::Kind::WrongPassword, {}, {ZipError::Kind::WrongPassword, "wrong password"}});
        if (opened == CryptoOpen::Invalid) return zip_fault(ZipError::Kind::Invalid, "bad encryption header");
    } else if (record.method == kMethodAes) {
        return zip_fault(ZipError::Kind::Invalid, "WinZip AES entry without the encryption flag");
    }
    auto decoder = make_decoder(params, std::move(input));
    // An unknown method is the one error make_decoder returns; damaged data shows only later, in
    // read.
    if (!decoder) return zip_fault(ZipError::Kind::Unsupported, decoder.error().text);
    reader->decoded_ = make_checked(std::move(*decoder), record.size, record.crc, check_crc);
    return reader;
}

CodecResult<std::size_t> EntryReader::read(unsigned char* buf, std::size_t n) {
    // finish_ runs only after the layers below have returned 0, so length and CRC faults are
    // reported before it. Its error replaces the end of data, and a caller that stops early never
    // learns of it.
    auto r = decoded_->read(buf, n);
    if (!r || *r != 0) return r;
    if (finish_) {
        ZORVIK_TRY(finish_());
    }
    return 0;
}

}  // namespace zorvik::zipvane
