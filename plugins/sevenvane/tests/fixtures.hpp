// Test helpers: a sevenvane process driven over its socket as the host
// drives it, and running the real 7zz.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/base/process.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/messages.hpp"
#include "zorvik/test_support/plugin_session.hpp"

namespace zorvik::sevenvane::testing {

namespace pp = plugin_protocol;

// One sevenvane process serving `archive`.
class PluginSession {
public:
    explicit PluginSession(const std::string& archive);
    ~PluginSession();

    const pp::PluginMessage::Hello& hello() const { return hello_; }
    // One request; Progress messages that come before the Response are collected.
    pp::Reply call(pp::Op op, std::vector<pp::PluginMessage::Progress>* progress = nullptr);

    std::vector<pp::WireEntry> list(const std::string& path);
    std::string read(const std::string& path);

private:
    std::optional<test_support::PluginSession> session_;
    pp::PluginMessage::Hello hello_;
};

std::string sevenvane_path();

// Runs a program in `cwd`: its exit code (-1 when it could not run), and
// its standard output in `out` when given.
int run_tool(const std::vector<std::string>& argv, const std::string& cwd = {}, std::string* out = nullptr);

std::string error_text(const pp::Reply& reply);
std::optional<pp::PluginErrorKind> error_kind(const pp::Reply& reply);
bool is_ok(const pp::Reply& reply);

// Text that compresses, with repeats far apart.
std::string sample_text(std::size_t size, unsigned seed = 7);

}  // namespace zorvik::sevenvane::testing
