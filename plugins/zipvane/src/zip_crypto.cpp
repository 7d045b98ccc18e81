/*
 * Turns a ByteSource of encrypted zip entry data into one that yields plain bytes, for two
 * schemes. Each open function consumes the header at the front of `input`, checks the password
 * against it, and on success puts the decrypting source in place of `input`, so the caller reads
 * on through the same pointer. The traditional cipher keeps three running keys that each plain
 * byte advances. The AES source XORs the data with a counter-mode key stream while an HMAC over
 * the encrypted bytes builds up, to be compared once the data ends. Both hold running state, so
 * bytes must pass through once and in order.
 */
#include "zip_crypto.hpp"

#include <openssl/core_names.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <vector>

#include "lazy_library.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::zipvane {
namespace {

CodecError invalid(std::string text) { return {CodecError::Kind::InvalidData, std::move(text)}; }

// Reads exactly `n` bytes (fewer only at the end of the input).
CodecResult<std::size_t> read_full(ByteSource& in, unsigned char* buf, std::size_t n) {
    // A source may return fewer bytes than asked, hence the loop; only a read of 0 counts as the
    // end, and callers detect truncation by comparing the returned count with `n`.
    std::size_t got = 0;
    while (got < n) {
        ZORVIK_TRY_ASSIGN(auto r, in.read(buf + got, n - got));
        if (r == 0) break;
        got += r;
    }
    return got;
}

// ---- traditional encryption ----

class ZipCryptoKeys {
public:
    explicit ZipCryptoKeys(const std::string& password) {
        for (unsigned char c : password) update(c);
    }
    unsigned char decrypt(unsigned char b) {
        // The key stream byte is bits 8 to 15 of t * (t ^ 1). From the initial k2_, whose low half
        // is 0x7890, t is 0x7892 and the byte is 0xAB. With t held to 16 bits the product fits in
        // 32.
        const std::uint32_t t = (k2_ | 2) & 0xFFFF;
        const auto c = static_cast<unsigned char>(b ^ static_cast<unsigned char>((t * (t ^ 1)) >> 8));
        // The keys advance by the plain byte, so this must follow the XOR; one wrong or skipped
        // byte garbles the bytes after it.
        update(c);
        return c;
    }

private:
    static std::uint32_t crc_byte(std::uint32_t crc, unsigned char b) {
        // One table step of CRC-32, without the inversion before and after that zlib's crc32()
        // applies, so that function cannot stand in for it.
        static const z_crc_t* table = get_crc_table();
        return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    void update(unsigned char c) {
        // The order matters: k1_ takes the low byte of the new k0_, and k2_ the top byte of the
        // new k1_. The arithmetic wraps modulo 2^32.
        k0_ = crc_byte(k0_, c);
        k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
        k2_ = crc_byte(k2_, static_cast<unsigned char>(k1_ >> 24));
    }
    std::uint32_t k0_ = 305419896u, k1_ = 591751049u, k2_ = 878082192u;
};

class ZipCryptoSource final : public ByteSource {
public:
    ZipCryptoSource(std::unique_ptr<ByteSource> input, ZipCryptoKeys keys) : input_(std::move(input)), keys_(keys) {}
    CodecResult<std::size_t> read(unsigned char* buf, std::size_t n) override {
        auto r = input_->read(buf, n);
        if (!r) return r;
        for (std::size_t i = 0; i < *r; ++i) buf[i] = keys_.decrypt(buf[i]);
        return r;
    }

private:
    std::unique_ptr<ByteSource> input_;
    ZipCryptoKeys keys_;
};

// ---- WinZip AES ----

constexpr std::size_t kAesAuthCode = 10;
constexpr std::size_t kAesVerifier = 2;
constexpr int kAesIterations = 1000;

// start() must succeed before the first read. `remaining_` counts encrypted bytes only, which
// keeps the authentication code behind them out of the plain text.
class AesSource final : public ByteSource {
public:
    AesSource(std::unique_ptr<ByteSource> input, std::uint64_t data_length)
        : input_(std::move(input)), remaining_(data_length) {}
    ~AesSource() override {
        // OpenSSL's free functions accept null, so a source whose start() stopped halfway is
        // destroyed the same way.
        libcrypto().EVP_CIPHER_CTX_free(cipher_);
        libcrypto().EVP_MAC_CTX_free(mac_);
    }

    bool start(const unsigned char* enc_key, const unsigned char* mac_key, std::size_t key_len) {
        // ECB only encrypts single counter blocks here: OpenSSL's own CTR mode counts big-endian,
        // while this format needs a little-endian counter. Lengths other than 16 and 24 select
        // AES-256.
        const EVP_CIPHER* kind = key_len == 16 ? libcrypto().EVP_aes_128_ecb() : key_len == 24 ? libcrypto().EVP_aes_192_ecb() : libcrypto().EVP_aes_256_ecb();
        cipher_ = libcrypto().EVP_CIPHER_CTX_new();
        if (cipher_ == nullptr || libcrypto().EVP_EncryptInit_ex(cipher_, kind, nullptr, enc_key, nullptr) != 1) return false;
        libcrypto().EVP_CIPHER_CTX_set_padding(cipher_, 0);
        EVP_MAC* mac = libcrypto().EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (mac == nullptr) return false;
        mac_ = libcrypto().EVP_MAC_CTX_new(mac);
        // The context holds its own reference to the algorithm, so the fetched one can be released
        // at once.
        libcrypto().EVP_MAC_free(mac);
        char digest[] = "SHA1";
        OSSL_PARAM params[] = {libcrypto().OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
        return mac_ != nullptr && libcrypto().EVP_MAC_init(mac_, mac_key, key_len, params) == 1;
    }

    CodecResult<std::size_t> read(unsigned char* buf, std::size_t n) override {
        // The code is checked before the end is reported, so a mismatch reaches a caller that
        // reads to the end as an error instead of a 0.
        if (remaining_ == 0) {
            ZORVIK_TRY(finish());
            return 0;
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
        auto r = input_->read(buf, want);
        if (!r) return r;
        if (*r == 0) return std::unexpected(invalid("encrypted data ends early"));
        remaining_ -= *r;
        if (!decrypt(buf, *r)) return std::unexpected(CodecError{CodecError::Kind::Io, "AES decryption failed"});
        return r;
    }

    // Takes in what the decoder left of the data and checks the
    // authentication code; run once, at the end of the entry.
    CodecResult<void> finish() {
        // Both read() and the caller's `finish` callback can arrive here, but the MAC can be
        // finalised only once.
        if (finished_) return {};
        std::vector<unsigned char> rest;
        // A decoder may stop before the encrypted data does. The rest still has to pass through
        // decrypt(), because the MAC covers all of it; the plain text is dropped.
        while (remaining_ > 0) {
            if (rest.empty()) rest.resize(64uz * 1024);
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), remaining_));
            ZORVIK_TRY_ASSIGN(auto r, input_->read(rest.data(), want));
            if (r == 0) return std::unexpected(invalid("encrypted data ends early"));
            remaining_ -= r;
            if (!decrypt(rest.data(), r)) return std::unexpected(CodecError{CodecError::Kind::Io, "AES decryption failed"});
        }
        unsigned char stored[kAesAuthCode];
        ZORVIK_TRY_ASSIGN(auto got, read_full(*input_, stored, sizeof stored));
        unsigned char computed[EVP_MAX_MD_SIZE];
        std::size_t len = 0;
        // HMAC-SHA1 yields 20 bytes, of which the entry stores the first 10.
        if (libcrypto().EVP_MAC_final(mac_, computed, &len, sizeof computed) != 1 || len < kAesAuthCode)
            return std::unexpected(CodecError{CodecError::Kind::Io, "AES authentication failed to run"});
        finished_ = true;
        if (got != kAesAuthCode || libcrypto().CRYPTO_memcmp(stored, computed, kAesAuthCode) != 0)
            return std::unexpected(invalid("AES authentication code mismatch"));
        return {};
    }

private:
    // The encrypted bytes go into the MAC, then are turned into plain text
    // with the counter-mode key stream (a little-endian counter from 1).
    bool decrypt(unsigned char* buf, std::size_t n) {
        // The MAC must see the buffer before the XOR below overwrites it in place.
        if (libcrypto().EVP_MAC_update(mac_, buf, n) != 1) return false;
        for (std::size_t i = 0; i < n; ++i) {
            // `pos_` starts at 16 to force a first block, and carries over between calls. After
            // reads of 10 and 10 bytes, the second has used stream bytes 10 to 15 and then 4 of a
            // new block.
            if (pos_ == 16) {
                for (std::size_t k = 0; k < 16; ++k)
                    if (++counter_[k] != 0) break;
                int out_len = 0;
                if (libcrypto().EVP_EncryptUpdate(cipher_, stream_.data(), &out_len, counter_.data(), 16) != 1 || out_len != 16)
                    return false;
                pos_ = 0;
            }
            buf[i] ^= stream_[pos_++];
        }
        return true;
    }

    std::unique_ptr<ByteSource> input_;
    std::uint64_t remaining_;
    EVP_CIPHER_CTX* cipher_ = nullptr;
    EVP_MAC_CTX* mac_ = nullptr;
    std::array<unsigned char, 16> counter_{};
    std::array<unsigned char, 16> stream_{};
    std::size_t pos_ = 16;
    bool finished_ = false;
};

}  // namespace

std::size_t aes_salt_length(std::uint8_t strength) {
    switch (strength) {
    case 1:
        return 8;
    case 2:
        return 12;
    case 3:
        return 16;
    default:
        return 0;
    }
}

// For strength 3 this is 16 + 2 + 10 = 28. An unknown strength still gives 12, so test the salt
// length separately.
std::size_t aes_overhead(std::uint8_t strength) { return aes_salt_length(strength) + kAesVerifier + kAesAuthCode; }

CryptoOpen open_zipcrypto(std::unique_ptr<ByteSource>& input, const std::string& password, std::uint8_t check_byte) {
    ZipCryptoKeys keys(password);
    unsigned char header[kZipCryptoHeader];
    auto got = read_full(*input, header, sizeof header);
    if (!got || *got != sizeof header) return CryptoOpen::Invalid;
    unsigned char last = 0;
    for (unsigned char b : header) last = keys.decrypt(b);
    // A single byte is compared, so about one wrong password in 256 gets through here and shows up
    // only later as bad data.
    if (last != check_byte) return CryptoOpen::WrongPassword;
    input = std::make_unique<ZipCryptoSource>(std::move(input), keys);
    return CryptoOpen::Ok;
}

CryptoOpen open_winzip_aes(std::unique_ptr<ByteSource>& input, const std::string& password, std::uint8_t strength,
                           std::uint64_t stored_length, std::function<CodecResult<void>()>& finish) {
    const std::size_t salt_len = aes_salt_length(strength);
    // The length test keeps the subtraction that sets the data length below from wrapping.
    if (salt_len == 0 || stored_length < aes_overhead(strength)) return CryptoOpen::Invalid;
    unsigned char head[16 + kAesVerifier];
    auto got = read_full(*input, head, salt_len + kAesVerifier);
    if (!got || *got != salt_len + kAesVerifier) return CryptoOpen::Invalid;
    const std::size_t key_len = salt_len * 2;  // 16, 24, 32
    // Laid out as cipher key, MAC key, verifier: 32 + 32 + 2 bytes at strength 3, and 16 + 16 + 2
    // at strength 1.
    unsigned char derived[32uz * 2 + kAesVerifier];
    const std::size_t derived_len = key_len * 2 + kAesVerifier;
    if (libcrypto().PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), head, static_cast<int>(salt_len),
                               kAesIterations, static_cast<int>(derived_len), derived) != 1)
        return CryptoOpen::Invalid;
    // Two bytes let about one wrong password in 65536 pass; the authentication code then fails at
    // the end.
    if (std::memcmp(derived + key_len * 2, head + salt_len, kAesVerifier) != 0) return CryptoOpen::WrongPassword;
    auto aes = std::make_unique<AesSource>(std::move(input), stored_length - aes_overhead(strength));
    if (!aes->start(derived, derived + key_len, key_len)) return CryptoOpen::Invalid;
    libcrypto().OPENSSL_cleanse(derived, sizeof derived);
    AesSource* raw = aes.get();  // owned by the chain of sources, which outlives `finish`
    finish = [raw] { return raw->finish(); };
    input = std::move(aes);
    return CryptoOpen::Ok;
}

}  // namespace zorvik::zipvane
