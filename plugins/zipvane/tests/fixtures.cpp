/*
 * Starts the plugin and the outside archive tools for the tests and builds their input files. A
 * session passes the archive as the program's only argument, behind an optional wrapper command,
 * while a tool runs to completion with its output discarded. Zips written by hand take data that
 * is already compressed, which is where the zstd helper's result goes.
 */
#include "fixtures.hpp"

#include <unistd.h>

#include <fstream>

#include <zlib.h>
#include <zstd.h>

#include "zorvik/test_support/test_support.hpp"

namespace zorvik::zipvane::testing {

std::string zipvane_path() { return test_support::program_path("plugins/zipvane"); }

PluginSession::PluginSession(const std::string& archive, std::vector<std::string> wrapper)
    : test_support::PluginClient({.program = zipvane_path(),
                                  .args = {archive},
                                  .wrapper = std::move(wrapper),
                                  .pipe_stderr = false,
                                  .connect_timeout = std::chrono::seconds(20),
                                  .io_timeout = {},
                                  .expect_clean_exit = true}) {}

int run_tool(const std::vector<std::string>& argv, const std::string& cwd) {
    base::SpawnOptions options;
    options.argv = argv;
    options.cwd = cwd;
    options.stdout_mode = base::Stdio::Null;
    options.stderr_mode = base::Stdio::Null;
    auto child = base::spawn(options);
    // A failed start, a failed wait and death by a signal all become -1, which no exit code can
    // be.
    if (!child) return -1;
    auto status = child->wait();
    if (!status || !status->exited) return -1;
    return status->code;
}

void write_raw_zip(const std::string& path, const std::vector<RawEntry>& entries, const std::string& comment) {
    std::ofstream(path, std::ios::binary) << hostile::build_zip(entries, comment);
}

std::string zstd_compress(const std::string& plain) {
    std::string out(ZSTD_compressBound(plain.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
    // A zstd frame is never empty, so an empty result can only mean that compression failed.
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

}  // namespace zorvik::zipvane::testing
