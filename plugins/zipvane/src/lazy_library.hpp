// The system libraries that only some requests need — libzip for writing
// (with the libcrypto it links for WinZip AES), libcrypto for reading WinZip
// AES, libarchive for PPMd — opened on first use, so that a process that
// lists and reads plain entries never maps them and what they pull in.
//
// Each library is a table of function pointers with the names and types of
// the library's own declarations: `libzip().zip_close(za)`.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <zip.h>

#include <expected>
#include <string>

#include "zorvik/base/lazy_library.hpp"

namespace zorvik::zipvane {

#define ZIPVANE_LIBZIP_FUNCTIONS(X)                                                                                    \
    X(zip_close) X(zip_delete) X(zip_dir_add) X(zip_discard) X(zip_error_code_system) X(zip_error_code_zip)            \
    X(zip_error_fini) X(zip_error_init) X(zip_error_set) X(zip_error_strerror) X(zip_error_system_type)                \
    X(zip_error_to_data) X(zip_file_add) X(zip_file_extra_field_set) X(zip_file_rename) X(zip_file_set_dostime)        \
    X(zip_file_set_encryption) X(zip_file_set_external_attributes) X(zip_get_archive_comment) X(zip_get_error)         \
    X(zip_get_name) X(zip_get_num_entries) X(zip_name_locate) X(zip_open_from_source) X(zip_set_archive_comment)       \
    X(zip_set_file_compression) X(zip_source_buffer) X(zip_source_free) X(zip_source_function)                         \
    X(zip_source_function_create) X(zip_source_make_command_bitmap) X(zip_source_seek_compute_offset) X(zip_stat_init)

#define ZIPVANE_LIBCRYPTO_FUNCTIONS(X)                                                                                 \
    X(CRYPTO_memcmp) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_set_padding) X(EVP_EncryptInit_ex)  \
    X(EVP_EncryptUpdate) X(EVP_MAC_CTX_free) X(EVP_MAC_CTX_new) X(EVP_MAC_fetch) X(EVP_MAC_final) X(EVP_MAC_free)      \
    X(EVP_MAC_init) X(EVP_MAC_update) X(EVP_aes_128_ecb) X(EVP_aes_192_ecb) X(EVP_aes_256_ecb) X(OPENSSL_cleanse)      \
    X(OSSL_PARAM_construct_utf8_string) X(PKCS5_PBKDF2_HMAC_SHA1)

#define ZIPVANE_LIBARCHIVE_FUNCTIONS(X)                                                                                \
    X(archive_error_string) X(archive_read_data) X(archive_read_free) X(archive_read_new) X(archive_read_next_header)  \
    X(archive_read_open) X(archive_read_set_options) X(archive_read_support_format_zip_streamable) X(archive_set_error)

struct LibZip {
    ZIPVANE_LIBZIP_FUNCTIONS(ZORVIK_FUNCTION_POINTER)
};
struct LibCrypto {
    ZIPVANE_LIBCRYPTO_FUNCTIONS(ZORVIK_FUNCTION_POINTER)
};
struct LibArchive {
    ZIPVANE_LIBARCHIVE_FUNCTIONS(ZORVIK_FUNCTION_POINTER)
};

// Opens the library on the first call (later calls give the same answer);
// the error names the library and says why it could not be opened.
std::expected<const LibZip*, std::string> load_libzip();
std::expected<const LibCrypto*, std::string> load_libcrypto();
std::expected<const LibArchive*, std::string> load_libarchive();

// The library once its load_ function has succeeded.
const LibZip& libzip();
const LibCrypto& libcrypto();
const LibArchive& libarchive();

}  // namespace zorvik::zipvane
