// Test helpers of the read-only archive plugins (ISO and RAR): the shared
// plugin client and fixture helpers, and deterministic bytes for fixtures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// One file of a batch copy: its path in the archive, and what its copy must
// hold (the mode and time the host lists for it).
struct BatchFile {
    std::string source;
    std::string data;
    std::uint32_t mode = 0644;
    std::optional<std::int64_t> mtime;
};

// Copies `files` out in one DownloadBatch, asked for backwards, into the
// folder `out`: every second file made by the plugin and named by it (with
// its mode and time), the others written into files made first, as a host
// that names its own temporaries makes them. Every item must be told of
// once, succeed and hold its bytes (a made one its mode and time too), and
// nothing else may be left in `out`. Returns the sources in the order they
// were told of.
std::vector<std::string> expect_batch_copies(test_support::PluginClient& plugin, const std::vector<BatchFile>& files,
                                             const std::string& out);

// The items of a batch that fail, each alone and told of with its error, the
// others copied: a missing entry, a folder, a file made for another size, a
// name that is taken (not replaced unless asked to, a link there not
// followed), a made file where one exists, a host file that went. `file` is
// a file of the archive, `folder` a folder of it. Nothing is left in `out`
// but what was there and what was copied.
void expect_batch_refusals(test_support::PluginClient& plugin, const BatchFile& file, const std::string& folder,
                           const std::string& out);

// A cancel of a batch of `sources` (at least 6 small files, in the order the
// plugin reads them) while one target, a pipe nobody reads yet, holds its
// writer: the answer is "cancelled", what came before the pipe was told of,
// and every file left in `out` is one that was told of (under the name the
// batch was to give it), with its bytes (`data` by source).
void expect_batch_cancel_leaves_only_told(const std::string& program, const std::string& archive,
                                          const std::vector<BatchFile>& sources, const std::string& out);

}  // namespace zorvik::vane_testing
