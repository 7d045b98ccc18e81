// Self-update of a packaged (AppImage) build: the update manifest and the
// check for a newer version, the download with its digest and signature
// checks, and the relaunch into the new build. Errors are typed here and
// become text before they leave (update_error_text).
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvik/self_update/offer.hpp"

namespace zorvik::self_update {

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct UpdaterConfig {
    std::string base_url;
    std::string current_version;
    std::string user_agent;
    std::optional<std::string> channel;
    std::array<std::uint8_t, 32> public_key{};
    // Every request gives up when no connection is made within
    // `connect_timeout`, or when no byte arrives for `stall_timeout`.
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds stall_timeout{30000};
    // For tests only: a CA bundle to trust instead of the system's, and plain
    // HTTP to a loopback address. The program never sets either.
    std::optional<std::string> ca_file;
    bool allow_loopback_http = false;
    // The HTTP client library, opened on the first request; when it cannot
    // be opened, every request fails with a network error that names it.
    std::string http_library = "libcurl.so.4";
};

// Whether an update address may be fetched under `config`: HTTPS always,
// plain HTTP only to 127.0.0.1, ::1 or localhost when the test option allows
// it. The error text says why not.
std::expected<void, std::string> check_update_url(const std::string& url, const UpdaterConfig& config);

// What the update server publishes.
struct Manifest {
    std::string version;
    std::string platform;
    std::string notes;
    std::string url;
    std::string sha256;
    std::string signature;
    std::uint64_t size = 0;
};

// --- versions (Semantic Versioning 2.0.0, build metadata ordered too) ---
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
    std::vector<std::string> build;
};
// The version, or the parser's description of the fault.
std::expected<Version, std::string> parse_version(std::string_view text);
std::strong_ordering compare_versions(const Version& a, const Version& b);

// --- the manifest ---
// The address: base without trailing slashes, "/manifest-<platform>.json"
// (or "manifest-<channel>-<platform>.json" for a channel other than stable).
std::string manifest_url(std::string_view base_url, const std::optional<std::string>& channel);
std::expected<Manifest, UpdateError> parse_manifest(std::string_view json);

// Compares a fetched manifest with the running version.
CheckResult decide_update(const Manifest& m, std::string_view current_version);
// Fetches the manifest and decides. Blocking.
CheckResult check_for_update(const UpdaterConfig& config);

// --- the configuration of this build ---
// Made afresh on every call: ZORVIK_UPDATE_URL (set and valid UTF-8, empty
// included) or the built-in address; the program's version; its key.
UpdaterConfig build_updater_config(std::string_view current_version);

// --- download, verification, relaunch ---
// APPIMAGE, or NotPackaged.
std::expected<std::string, UpdateError> appimage_path();
// ".<name>.update" beside the AppImage ("app" for a name that is not UTF-8).
std::string download_path_for(const std::string& appimage);

// Downloads the offer beside the AppImage, reporting progress for every piece
// written, then checks its digest and signature. Blocking.
std::expected<DownloadedUpdate, UpdateError> apply_update(const Offer& offer, const UpdaterConfig& config,
                                                          const std::function<void(const DownloadProgress&)>& progress);
// The verification steps alone, over a written file and its digest.
std::expected<void, UpdateError> verify_download(const std::string& file, const std::array<std::uint8_t, 32>& digest,
                                                 const Offer& offer, const std::array<std::uint8_t, 32>& public_key);

// Makes the file executable, renames it over the AppImage and starts it; on
// success the process ends with status 0 and this never returns.
UpdateError relaunch_blocking(const DownloadedUpdate& update);

}  // namespace zorvik::self_update
