// Reading one entry of a zip archive: libzip finds it and decrypts its
// stored bytes; our codecs decompress them and check their CRC.
#pragma once

#include <memory>
#include <string>

#include <zip.h>

#include "codec.hpp"
#include "zip_error.hpp"
#include "zip_index.hpp"

namespace zorvik::zipvane {

// Why an entry could not be opened.
struct OpenError {
    enum class Kind { Io, Zip, WrongPassword };
    Kind kind = Kind::Io;
    std::string io_text;  // Kind::Io
    ZipError zip;         // Kind::Zip
};

// An archive opened read-only with libzip; closed when dropped.
class ZipArchive {
public:
    static std::expected<ZipArchive, OpenError> open(const std::string& path);
    ZipArchive(ZipArchive&& other) noexcept : za_(std::exchange(other.za_, nullptr)) {}
    ZipArchive& operator=(ZipArchive&&) = delete;
    ~ZipArchive();
    zip_t* get() const { return za_; }

    // The libzip index of the entry a record's data comes from.
    std::optional<zip_uint64_t> locate(const ZipIndexEntry& record);

private:
    explicit ZipArchive(zip_t* za) : za_(za) {}
    zip_t* za_;
};

// Yields the decoded data of one entry.
class EntryReader {
public:
    // Opens the entry of `record`; `password` is used when it is encrypted.
    static std::expected<std::unique_ptr<EntryReader>, OpenError> open(const std::string& archive_path,
                                                                       const ZipIndexEntry& record,
                                                                       const std::string& password);
    CodecResult<std::size_t> read(unsigned char* buf, std::size_t n) { return decoded_->read(buf, n); }
    bool encrypted() const { return encrypted_; }

private:
    EntryReader(ZipArchive archive) : archive_(std::move(archive)) {}
    ZipArchive archive_;
    std::unique_ptr<ByteSource> decoded_;
    bool encrypted_ = false;
};

}  // namespace zorvik::zipvane
