// Decryption of zip entry data: traditional PKWARE encryption and WinZip
// AES (AE-1 and AE-2, 128, 192 and 256-bit keys, HMAC-SHA1 authentication).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "codec.hpp"

namespace zorvik::zipvane {

// The 12-byte header of traditional encryption; its last byte is checked
// against `check_byte` (the CRC's or the DOS time's high byte).
inline constexpr std::size_t kZipCryptoHeader = 12;

// Salt length of a WinZip AES strength (1, 2, 3), 0 for anything else.
std::size_t aes_salt_length(std::uint8_t strength);
// Bytes WinZip AES adds to an entry: salt, password verifier, authentication code.
std::size_t aes_overhead(std::uint8_t strength);

// Why a decrypting source could not start.
enum class CryptoOpen { Ok, WrongPassword, Invalid };

// Traditional encryption over `input` (header included). A header that
// does not match the password gives WrongPassword.
CryptoOpen open_zipcrypto(std::unique_ptr<ByteSource>& input, const std::string& password, std::uint8_t check_byte);

// WinZip AES over `input` (libcrypto loaded: see load_libcrypto), which yields the salt, the verifier, the
// encrypted data and the 10-byte authentication code (`stored_length` in
// all). `finish` takes in what is left of the data and checks the
// authentication code (a mismatch is an InvalidData error); the reader
// runs it when the decoded data ends.
CryptoOpen open_winzip_aes(std::unique_ptr<ByteSource>& input, const std::string& password, std::uint8_t strength,
                           std::uint64_t stored_length, std::function<CodecResult<void>()>& finish);

}  // namespace zorvik::zipvane
