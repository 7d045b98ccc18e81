// Request files for the programs the main program starts: a JSON manifest
// written as "manifest.json" into a fresh private temporary folder, which the
// caller owns and removes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvik::util {

struct TempManifest {
    std::string folder;    // the new folder, "<prefix>XXXXXX" in the system temporary folder
    std::string manifest;  // folder + "/manifest.json"
};

// Creates the folder (mode 0700), writes `value` as compact JSON into
// "manifest.json" (mode 0600, never through an existing file or link) and
// returns both paths. On failure nothing is left behind and the error text
// is returned.
std::expected<TempManifest, std::string> write_temp_manifest(std::string_view prefix,
                                                             const nlohmann::ordered_json& value);

}  // namespace zorvik::util
