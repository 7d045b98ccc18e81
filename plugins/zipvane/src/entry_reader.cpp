#include "entry_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "zorvik/base/os_error.hpp"

namespace zorvik::zipvane {
namespace {

// The stored (decrypted, still compressed) bytes of an entry.
class ZipFileSource final : public ByteSource {
public:
    explicit ZipFileSource(zip_file_t* file) : file_(file) {}
    ~ZipFileSource() override { zip_fclose(file_); }
    CodecResult<std::size_t> read(unsigned char* buf, std::size_t n) override {
        zip_int64_t r = zip_fread(file_, buf, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        zip_error_t* e = zip_file_get_error(file_);
        if (zip_error_system_type(e) == ZIP_ET_SYS && zip_error_code_system(e) != 0)
            return std::unexpected(CodecError{CodecError::Kind::Io, base::os_error_text(zip_error_code_system(e))});
        return std::unexpected(CodecError{CodecError::Kind::InvalidData, zip_error_strerror(e)});
    }

private:
    zip_file_t* file_;
};

}  // namespace

std::expected<ZipArchive, OpenError> ZipArchive::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OpenError{OpenError::Kind::Io, base::last_os_error_text(), {}});
    int code = 0;
    zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &code);
    if (za == nullptr) {
        int err = errno;
        ::close(fd);
        return std::unexpected(OpenError{OpenError::Kind::Zip, {}, ZipError::from_libzip_code(code, err)});
    }
    return ZipArchive(za);
}

ZipArchive::~ZipArchive() {
    if (za_ != nullptr) zip_discard(za_);
}

std::optional<zip_uint64_t> ZipArchive::locate(const ZipIndexEntry& record) {
    if (!record.source_name) return std::nullopt;
    const SourceRef& ref = *record.source_name;
    const zip_int64_t count = zip_get_num_entries(za_, 0);
    auto same = [&](zip_uint64_t i) {
        const char* name = zip_get_name(za_, i, ZIP_FL_ENC_RAW);
        return name != nullptr && std::strlen(name) == ref.raw_name.size() &&
               std::memcmp(name, ref.raw_name.data(), ref.raw_name.size()) == 0;
    };
    if (static_cast<zip_int64_t>(ref.index) < count && same(ref.index)) return ref.index;
    // The archive changed since it was indexed: the last entry of that name.
    for (zip_int64_t i = count; i-- > 0;)
        if (same(static_cast<zip_uint64_t>(i))) return static_cast<zip_uint64_t>(i);
    return std::nullopt;
}

std::expected<std::unique_ptr<EntryReader>, OpenError> EntryReader::open(const std::string& archive_path,
                                                                         const ZipIndexEntry& record,
                                                                         const std::string& password) {
    auto archive = ZipArchive::open(archive_path);
    if (!archive) return std::unexpected(archive.error());
    std::unique_ptr<EntryReader> reader(new EntryReader(std::move(*archive)));
    zip_t* za = reader->archive_.get();
    auto index = reader->archive_.locate(record);
    if (!index) return std::unexpected(OpenError{OpenError::Kind::Zip, {}, {ZipError::Kind::NotFound, "not found"}});
    zip_stat_t st;
    if (zip_stat_index(za, *index, 0, &st) != 0)
        return std::unexpected(OpenError{OpenError::Kind::Zip, {}, ZipError::from_libzip(zip_get_error(za))});
    const bool encrypted = st.encryption_method != ZIP_EM_NONE;
    reader->encrypted_ = encrypted;
    zip_file_t* file = encrypted ? zip_fopen_index_encrypted(za, *index, ZIP_FL_COMPRESSED,
                                                             password.empty() ? nullptr : password.c_str())
                                 : zip_fopen_index(za, *index, ZIP_FL_COMPRESSED);
    if (file == nullptr) {
        ZipError e = ZipError::from_libzip(zip_get_error(za));
        if (e.kind == ZipError::Kind::WrongPassword) return std::unexpected(OpenError{OpenError::Kind::WrongPassword, {}, e});
        return std::unexpected(OpenError{OpenError::Kind::Zip, {}, e});
    }
    std::unique_ptr<ByteSource> input = std::make_unique<ZipFileSource>(file);
    DecodeParams params{st.comp_method, st.size, 0, st.crc};
    // The bytes libzip hands over: the stored size less the encryption overhead.
    zip_uint64_t overhead = 0;
    if (st.encryption_method == ZIP_EM_TRAD_PKWARE) overhead = 12;
    else if (st.encryption_method == ZIP_EM_AES_128) overhead = 8 + 2 + 10;
    else if (st.encryption_method == ZIP_EM_AES_192) overhead = 12 + 2 + 10;
    else if (st.encryption_method == ZIP_EM_AES_256) overhead = 16 + 2 + 10;
    params.compressed_size = st.comp_size > overhead ? st.comp_size - overhead : 0;
    auto decoder = make_decoder(params, std::move(input));
    if (!decoder) {
        return std::unexpected(
            OpenError{OpenError::Kind::Zip, {}, {ZipError::Kind::Unsupported, decoder.error().text}});
    }
    // WinZip AE-2 records no CRC; its authentication code guards the data.
    const bool aes = st.encryption_method == ZIP_EM_AES_128 || st.encryption_method == ZIP_EM_AES_192 ||
                     st.encryption_method == ZIP_EM_AES_256;
    const bool check_crc = !(aes && st.crc == 0) && st.comp_method != kMethodStore;
    reader->decoded_ = make_checked(std::move(*decoder), st.size, st.crc, check_crc || (aes && st.crc != 0));
    return reader;
}

}  // namespace zorvik::zipvane
