// Test helpers: a zipvane process driven over its socket as the host drives
// it, real archive tools, and a small zip writer for methods the tools lack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostile_zip.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/plugin_protocol/messages.hpp"
#include "zorvik/test_support/plugin_client.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::zipvane::testing {

namespace pp = plugin_protocol;

// One zipvane process serving `archive`; it must end cleanly when closed.
class PluginSession : public test_support::PluginClient {
public:
    // `wrapper` runs before the program (e.g. strace and its options).
    explicit PluginSession(const std::string& archive, std::vector<std::string> wrapper = {});
};

using test_support::unprivileged;

// The built plugin program.
std::string zipvane_path();

// Runs a program in `cwd`; its exit code (-1 when it could not run or was killed).
int run_tool(const std::vector<std::string>& argv, const std::string& cwd = {});

using test_support::error_kind;
using test_support::error_text;
using test_support::is_ok;

// Writes a zip file by hand (see the generators of fuzz/hostile_zip.hpp).
using RawEntry = hostile::RawEntry;
void write_raw_zip(const std::string& path, const std::vector<RawEntry>& entries, const std::string& comment = {});

std::string zstd_compress(const std::string& plain);

}  // namespace zorvik::zipvane::testing
