// Reading one entry of a zip archive straight from the archive file kept
// open by the plugin: the local header found from the record's offset, the
// stored bytes decrypted and decompressed, and the size, CRC and WinZip AES
// authentication checked before the end of the data is reported.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "codec.hpp"
#include "zip_error.hpp"
#include "zip_index.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::zipvane {

// Why an entry could not be opened.
struct OpenError {
    enum class Kind { Io, Zip, WrongPassword };
    Kind kind = Kind::Io;
    std::string io_text;  // Kind::Io
    ZipError zip;         // Kind::Zip
};

// The archive file open for reading; shared by the request loop and the
// read-stream threads, which only ever pread it.
struct ArchiveFile {
    base::UniqueFd fd;
    std::uint64_t size = 0;
};
using ArchiveHandle = std::shared_ptr<const ArchiveFile>;

// Takes over an open archive file.
std::expected<ArchiveHandle, std::string> adopt_archive_file(base::UniqueFd fd);

// Yields the decoded data of one entry.
class EntryReader {
public:
    // Opens the entry of `record`; `password` is used when it is encrypted.
    static std::expected<std::unique_ptr<EntryReader>, OpenError> open(const ArchiveHandle& file,
                                                                       const ZipRecord& record,
                                                                       const std::string& password);
    // 1..n bytes, or 0 at the end of the entry once every check has passed.
    CodecResult<std::size_t> read(unsigned char* buf, std::size_t n);

private:
    EntryReader() = default;
    std::unique_ptr<ByteSource> decoded_;
    std::function<CodecResult<void>()> finish_;
};

}  // namespace zorvik::zipvane
