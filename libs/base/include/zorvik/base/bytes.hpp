// Fixed-size unsigned integers in the byte strings of file formats: readers
// over raw bytes or at an offset of a string (the caller checks that the
// bytes are there, `at` + width <= size) and little-endian writers that
// append the low bytes of `v`. The readers compile to one load (and a byte
// swap for the other order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik::base {

inline std::uint32_t le16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}
inline std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }
inline std::uint32_t be16(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 8) | static_cast<std::uint32_t>(p[1]);
}
inline std::uint32_t be32(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
inline std::uint64_t be64(const unsigned char* p) { return (static_cast<std::uint64_t>(be32(p)) << 32) | be32(p + 4); }

inline const unsigned char* as_bytes_ptr(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
inline std::uint32_t le16(const char* p) { return le16(as_bytes_ptr(p)); }
inline std::uint32_t le32(const char* p) { return le32(as_bytes_ptr(p)); }
inline std::uint64_t le64(const char* p) { return le64(as_bytes_ptr(p)); }
inline std::uint32_t be16(const char* p) { return be16(as_bytes_ptr(p)); }
inline std::uint32_t be32(const char* p) { return be32(as_bytes_ptr(p)); }
inline std::uint64_t be64(const char* p) { return be64(as_bytes_ptr(p)); }

inline std::uint32_t le16(std::string_view b, std::size_t at) { return le16(b.data() + at); }
inline std::uint32_t le32(std::string_view b, std::size_t at) { return le32(b.data() + at); }
inline std::uint64_t le64(std::string_view b, std::size_t at) { return le64(b.data() + at); }
inline std::uint32_t be16(std::string_view b, std::size_t at) { return be16(b.data() + at); }
inline std::uint32_t be32(std::string_view b, std::size_t at) { return be32(b.data() + at); }
inline std::uint64_t be64(std::string_view b, std::size_t at) { return be64(b.data() + at); }

inline void put_le16(std::string& out, std::uint64_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put_le32(std::string& out, std::uint64_t v) {
    put_le16(out, v & 0xFFFF);
    put_le16(out, (v >> 16) & 0xFFFF);
}
inline void put_le64(std::string& out, std::uint64_t v) {
    put_le32(out, v & 0xFFFFFFFFu);
    put_le32(out, v >> 32);
}

}  // namespace zorvik::base
