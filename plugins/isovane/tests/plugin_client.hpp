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

}  // namespace zorvik::vane_testing
