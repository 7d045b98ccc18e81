// What the window knows of self-update: the offer a check found, the typed
// errors and their texts, the outcome of a check, and the progress and result
// of a download. No I/O: the check, the download and the relaunch are in
// update.hpp, which only the composition root and the programs use.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace zorvik::self_update {

// The offer a check found; the fields of the configuration's cached_update.
struct Offer {
    std::string version;
    std::string notes;
    std::string url;
    std::string sha256;
    std::string signature;
    std::uint64_t size = 0;
    friend bool operator==(const Offer&, const Offer&) = default;
};

enum class UpdateErrorKind {
    Network,
    ManifestParse,
    InvalidVersion,
    Io,
    IntegrityMismatch,
    SignatureInvalid,
    MalformedSignature,
    UnsupportedPlatform,
    NotPackaged,
    ApplyFailed,
};

struct UpdateError {
    UpdateErrorKind kind;
    std::string detail;
    friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

// "network error: {}", "manifest parse error: {}", ...
inline std::string update_error_text(const UpdateError& e) {
    switch (e.kind) {
        case UpdateErrorKind::Network: return "network error: " + e.detail;
        case UpdateErrorKind::ManifestParse: return "manifest parse error: " + e.detail;
        case UpdateErrorKind::InvalidVersion: return "invalid version string: " + e.detail;
        case UpdateErrorKind::Io: return "io error: " + e.detail;
        case UpdateErrorKind::IntegrityMismatch: return "integrity check failed: SHA-256 mismatch";
        case UpdateErrorKind::SignatureInvalid: return "signature verification failed";
        case UpdateErrorKind::MalformedSignature: return "malformed signature encoding";
        case UpdateErrorKind::UnsupportedPlatform: return "this platform is not supported by the updater";
        case UpdateErrorKind::NotPackaged: return "app is not packaged for self-update: " + e.detail;
        case UpdateErrorKind::ApplyFailed: return "apply failed: " + e.detail;
    }
    return {};
}

// The outcome of a check: a newer version, up to date (nothing), or the error.
using CheckResult = std::expected<std::optional<Offer>, UpdateError>;

// --- a download's progress and result ---
struct DownloadProgress {
    bool size_known = false;
    std::uint64_t expected_size = 0;
    std::uint64_t downloaded = 0;
};

struct DownloadedUpdate {
    std::string path;
    Offer offer;
};

}  // namespace zorvik::self_update
