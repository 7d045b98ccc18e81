// Writing tar archives with GNU headers: GNU long-name records for names
// beyond 100 bytes, data padded to 512 bytes, two zero blocks at the end.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tar_codec.hpp"

namespace zorvik::tarvane {

struct TarHeaderFields {
    std::string name;  // as given by the caller; checked and cleaned by set_path
    char type = '0';
    std::uint64_t mode = 0;
    std::uint64_t uid = 0;
    std::uint64_t gid = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint64_t dev_major = 0;
    std::uint64_t dev_minor = 0;
};

// The name an archive can hold for `name`: relative, without "..", with at
// least one component, without a zero byte; "." pieces and doubled '/' are
// dropped, a final '/' kept. Error: the reason, as "{} when setting path for {}".
std::expected<std::string, std::string> tar_entry_name(std::string_view name);

class TarWriter {
public:
    explicit TarWriter(ByteWriter& out) : out_(out) {}

    // Writes the header (and a long-name record before it when needed).
    std::expected<void, std::string> write_header(const TarHeaderFields& fields);
    // Entry data; the caller writes exactly the size it declared.
    std::expected<void, std::string> write_data(const char* data, std::size_t n);
    // Zero bytes up to the next 512-byte boundary after the data.
    std::expected<void, std::string> end_data();
    // The two zero blocks; the sink is not finished.
    std::expected<void, std::string> finish();

private:
    ByteWriter& out_;
    std::uint64_t data_written_ = 0;
};

}  // namespace zorvik::tarvane
