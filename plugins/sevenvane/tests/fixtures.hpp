// Test helpers: a sevenvane process driven over its socket as the host
// drives it, and running the real 7zz.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/base/process.hpp"
#include "zorvik/plugin_protocol/messages.hpp"
#include "zorvik/test_support/plugin_client.hpp"

namespace zorvik::sevenvane::testing {

namespace pp = plugin_protocol;

// One sevenvane process serving `archive`; it must end cleanly when closed.
class PluginSession : public test_support::PluginClient {
public:
    explicit PluginSession(const std::string& archive);
};

std::string sevenvane_path();

// Runs a program in `cwd`: its exit code (-1 when it could not run), and
// its standard output in `out` when given.
int run_tool(const std::vector<std::string>& argv, const std::string& cwd = {}, std::string* out = nullptr);

using test_support::error_kind;
using test_support::error_text;
using test_support::is_ok;

// Text that compresses, with repeats far apart.
std::string sample_text(std::size_t size, unsigned seed = 7);

}  // namespace zorvik::sevenvane::testing
