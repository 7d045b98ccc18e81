// File type detection: a MIME type from a file's first bytes (libmagic),
// corrected by its name for compressed tars and svgz, and by a few checks of
// our own for what the signature library leaves unknown. Never fails: every
// problem yields "application/octet-stream".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::vfs {

// Bytes probed for signatures and for text.
inline constexpr std::size_t kSignatureProbe = 36870;
inline constexpr std::size_t kTextProbe = 8192;

// A local file by its content and its name.
std::string sniff_mime(const std::string& path);

// Bytes already in memory, with the file's name when known.
std::string sniff_mime_bytes(std::string_view bytes, std::optional<std::string_view> name);

}  // namespace zorvik::vfs
