// libcrypto, opened on first use (lazy_library.hpp): the SHA-256 digests of
// update downloads and plugin files and the update's signature check. A
// program that never needs them never maps the library at start.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "zorvik/base/lazy_library.hpp"

namespace zorvik::base {

#define ZORVIK_LIBCRYPTO_FUNCTIONS(X)                                                                    \
    X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex) \
    X(EVP_sha256) X(EVP_PKEY_new_raw_public_key) X(EVP_PKEY_free) X(EVP_DigestVerifyInit) X(EVP_DigestVerify)

struct LibCrypto {
    ZORVIK_LIBCRYPTO_FUNCTIONS(ZORVIK_FUNCTION_POINTER)
};

// The library's table, or why it cannot be used.
std::expected<const LibCrypto*, std::string> libcrypto();

// A SHA-256 digest fed in pieces. It fails (no digest) when libcrypto
// cannot be used or one of its steps fails.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Starts again from nothing fed.
    void restart();
    void feed(const void* data, std::size_t size);
    // The digest of what was fed; nothing after a failure.
    std::optional<std::array<std::uint8_t, 32>> finish();

private:
    const LibCrypto* lib_ = nullptr;
    EVP_MD_CTX* ctx_ = nullptr;
    bool ok_ = false;
};

// A digest as lower-case hex digits.
std::string sha256_hex(const std::array<std::uint8_t, 32>& digest);

}  // namespace zorvik::base
