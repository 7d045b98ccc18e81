// Test helpers: a zipvane process driven over its socket as the host drives
// it, real archive tools, and a small zip writer for methods the tools lack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostile_zip.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/messages.hpp"
#include "zorvik/test_support/plugin_session.hpp"

namespace zorvik::zipvane::testing {

namespace pp = plugin_protocol;

// One zipvane process serving `archive`.
class PluginSession {
public:
    // `wrapper` runs before the program (e.g. strace and its options).
    explicit PluginSession(const std::string& archive, std::vector<std::string> wrapper = {});
    ~PluginSession();

    const pp::PluginMessage::Hello& hello() const { return hello_; }
    pid_t pid() const { return session_ ? session_->pid() : -1; }
    // One request; Progress messages that come before the Response are collected.
    pp::Reply call(pp::Op op, std::vector<pp::PluginMessage::Progress>* progress = nullptr);

    // Shorthands that fail the test on an unexpected reply kind.
    std::vector<pp::WireEntry> list(const std::string& path);
    std::string read(const std::string& path);

private:
    std::optional<test_support::PluginSession> session_;
    pp::PluginMessage::Hello hello_;
};

// A wrapper that runs the plugin as an unprivileged user when the tests run
// as root (so that file permissions apply to it); nothing otherwise.
std::vector<std::string> unprivileged();

// The built plugin program.
std::string zipvane_path();

// Runs a program in `cwd`; its exit code (-1 when it could not run or was killed).
int run_tool(const std::vector<std::string>& argv, const std::string& cwd = {});

// Text of an error reply ("" when it is not one) and its kind.
std::string error_text(const pp::Reply& reply);
std::optional<pp::PluginErrorKind> error_kind(const pp::Reply& reply);
bool is_ok(const pp::Reply& reply);

// Writes a zip file by hand (see the generators of fuzz/hostile_zip.hpp).
using RawEntry = hostile::RawEntry;
void write_raw_zip(const std::string& path, const std::vector<RawEntry>& entries, const std::string& comment = {});

std::string zstd_compress(const std::string& plain);

}  // namespace zorvik::zipvane::testing
