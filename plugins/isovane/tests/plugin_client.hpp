// Test helpers of the read-only archive plugins (ISO and RAR): the shared
// plugin client and fixture helpers, and deterministic bytes for fixtures.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "zorvik/test_support/plugin_client.hpp"

namespace zorvik::vane_testing {

namespace pp = plugin_protocol;
using namespace ::zorvik::test_support;

// Deterministic bytes.
std::string pattern(std::size_t n, unsigned seed);

// The plugin program under test serving `archive`, started as the host starts it.
class PluginClient : public test_support::PluginClient {
public:
    PluginClient(const std::string& program, const std::string& archive)
        : test_support::PluginClient({.program = program, .args = {archive}, .io_timeout = std::chrono::seconds(120)}) {
    }
};

// Read, a range, a copy out and (with `streams`) a read stream of one entry
// all give `want`; `scratch` is the copy's target.
void expect_every_read(PluginClient& plugin, const std::string& path, const std::string& want,
                       const std::string& scratch, bool streams);

struct TreeCheck {
    bool streams = false;     // the plugin serves read streams
    bool link_times = true;   // the oracle gives extracted links their stored time
};
struct TreeCount {
    int links = 0;
    int files = 0;
};
// Every entry an oracle extracted under `root` against what the plugin
// serves at the same path: kind, size, mode, time, link target and bytes.
TreeCount compare_extracted_tree(PluginClient& plugin, const std::string& root, const std::string& scratch,
                                 const TreeCheck& check);

// A copy out of `path` (a file of `size` bytes, many MiB) into a pipe that
// is read slowly, cancelled once its first MiB came: the plugin answers
// "cancelled" within a second without writing the rest of the file, and
// serves the next request. `scratch` is a folder for the pipe.
void expect_copy_out_cancelled_mid_file(const std::string& program, const std::string& archive,
                                        const std::string& path, std::uint64_t size, const std::string& scratch);

}  // namespace zorvik::vane_testing
