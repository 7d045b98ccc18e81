/*
 * Computes SHA-256 through a libcrypto loaded at run time. A Sha256 runs restart, feed and finish
 * in that order, and ok_ carries the outcome between them: after a failed step the later ones do
 * nothing, and finish returns nullopt.
 */
#include "zorvik/base/libcrypto.hpp"

#include <algorithm>

namespace zorvik::base {

std::expected<const LibCrypto*, std::string> libcrypto() {
    static const LazyLibrary<LibCrypto> library("libcrypto.so.3", [](void* library, LibCrypto& table) -> const char* {
        ZORVIK_LIBCRYPTO_FUNCTIONS(ZORVIK_BIND_FUNCTION)
        return nullptr;
    });
    return library.load();
}

Sha256::Sha256() {
    if (auto lib = libcrypto()) {
        lib_ = *lib;
        ctx_ = lib_->EVP_MD_CTX_new();
    }
    restart();
}

Sha256::~Sha256() {
    if (ctx_) lib_->EVP_MD_CTX_free(ctx_);
}

void Sha256::restart() { ok_ = ctx_ && lib_->EVP_DigestInit_ex(ctx_, lib_->EVP_sha256(), nullptr) == 1; }

void Sha256::feed(const void* data, std::size_t size) {
    if (ok_) ok_ = lib_->EVP_DigestUpdate(ctx_, data, size) == 1;
}

std::optional<std::array<std::uint8_t, 32>> Sha256::finish() {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (!ok_ || lib_->EVP_DigestFinal_ex(ctx_, md.data(), &len) != 1 || len != 32) return std::nullopt;
    // The context is spent once finalised, so a second finish yields nullopt until restart sets it
    // up again.
    ok_ = false;
    std::array<std::uint8_t, 32> out{};
    std::copy_n(md.begin(), 32, out.begin());
    return out;
}

std::string sha256_hex(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (const std::uint8_t b : digest) {
        // High half of the byte first: 0xA7 becomes "a7".
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace zorvik::base
