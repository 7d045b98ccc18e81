#include "entry_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "zip_crypto.hpp"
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
            if (r == 0) return std::unexpected(CodecError{CodecError::Kind::InvalidData, "archive file ends inside an entry"});
            pos_ += static_cast<std::uint64_t>(r);
            return static_cast<std::size_t>(r);
        }
    }

private:
    ArchiveHandle file_;
    std::uint64_t pos_, end_;
};

std::unexpected<OpenError> zip_fault(ZipError::Kind kind, std::string text) {
    return std::unexpected(OpenError{OpenError::Kind::Zip, {}, {kind, std::move(text)}});
}

}  // namespace

std::expected<ArchiveHandle, std::string> adopt_archive_file(base::UniqueFd fd) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::last_os_error_text());
    auto file = std::make_shared<ArchiveFile>();
    file->fd = std::move(fd);
    file->size = static_cast<std::uint64_t>(st.st_size);
    return file;
}

std::expected<std::unique_ptr<EntryReader>, OpenError> EntryReader::open(const ArchiveHandle& file,
                                                                         const ZipRecord& record,
                                                                         const std::string& password) {
    if (!file) return zip_fault(ZipError::Kind::NotFound, "specified file not found in archive");
    unsigned char lh[30];
    if (record.local_offset > file->size || file->size - record.local_offset < sizeof lh)
        return zip_fault(ZipError::Kind::Invalid, "local header outside the file");
    std::size_t got = 0;
    while (got < sizeof lh) {
        ssize_t r = ::pread(file->fd.get(), lh + got, sizeof lh - got, static_cast<off_t>(record.local_offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(OpenError{OpenError::Kind::Io, base::last_os_error_text(), {}});
        if (r == 0) return zip_fault(ZipError::Kind::Invalid, "local header outside the file");
        got += static_cast<std::size_t>(r);
    }
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(lh[at] | (lh[at + 1] << 8)); };
    if ((lh[0] | (lh[1] << 8) | (lh[2] << 16) | (static_cast<std::uint32_t>(lh[3]) << 24)) != kLocalSig)
        return zip_fault(ZipError::Kind::Invalid, "bad local file header");
    const std::uint64_t data_at = record.local_offset + 30 + u16(26) + u16(28);
    if (data_at > file->size || record.compressed_size > file->size - data_at)
        return zip_fault(ZipError::Kind::Invalid, "entry data outside the file");

    std::unique_ptr<EntryReader> reader(new EntryReader());
    std::unique_ptr<ByteSource> input = std::make_unique<FileRange>(file, data_at, record.compressed_size);
    DecodeParams params{record.method, record.size, record.compressed_size, record.crc};
    bool check_crc = true;
    if (record.encrypted()) {
        if (record.flags & 0x40) return zip_fault(ZipError::Kind::Unsupported, "strong encryption is not supported");
        CryptoOpen opened;
        if (record.method == kMethodAes) {
            if (aes_salt_length(record.aes_strength) == 0)
                return zip_fault(ZipError::Kind::Unsupported, "WinZip AES entry without a valid AES extra field");
            opened = open_winzip_aes(input, password, record.aes_strength, record.compressed_size, reader->finish_);
            params.method = record.aes_method;
            params.compressed_size = record.compressed_size - std::min<std::uint64_t>(record.compressed_size,
                                                                                     aes_overhead(record.aes_strength));
            // AE-2 leaves the CRC out (it is 0); its authentication code guards the data.
            check_crc = (record.bits & ZipRecord::kAesV2) == 0;
        } else {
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
    if (!decoder) return zip_fault(ZipError::Kind::Unsupported, decoder.error().text);
    reader->decoded_ = make_checked(std::move(*decoder), record.size, record.crc, check_crc);
    return reader;
}

CodecResult<std::size_t> EntryReader::read(unsigned char* buf, std::size_t n) {
    auto r = decoded_->read(buf, n);
    if (!r || *r != 0) return r;
    if (finish_) {
        auto done = finish_();
        if (!done) return std::unexpected(done.error());
    }
    return 0;
}

}  // namespace zorvik::zipvane
