// Test helpers of the tar plugin: shell commands for making fixtures with
// real tools, and a host-side client that starts the plugin program on an
// abstract socket and talks to it as the host does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/plugin_protocol/messages.hpp"
#include "zorvik/test_support/plugin_client.hpp"

namespace zorvik::tarvane::testing {

using test_support::bytes_of;
using test_support::describe;
using test_support::entries_of;
using test_support::have_tools;
using test_support::is_error;
using test_support::q;
using test_support::read_file;
using test_support::read_stream;
using test_support::Result;
using test_support::sh;
using test_support::stream_id_of;
using test_support::write_file;

// Deterministic bytes that compress somewhat.
std::string pattern(std::size_t n, unsigned seed);

// Counts the opens of one file (through inotify) while it is alive.
class OpenCounter {
public:
    explicit OpenCounter(const std::string& path);
    ~OpenCounter();
    // Opens seen so far.
    int count();

private:
    int fd_ = -1;
    int opens_ = 0;
};

std::string tarvane_path();

// The plugin program under test (default: the built tarvane) serving
// `archive`, started as the host starts it.
class PluginClient : public test_support::PluginClient {
public:
    explicit PluginClient(const std::string& archive, std::string program = {})
        : test_support::PluginClient(
              {.program = program.empty() ? tarvane_path() : std::move(program), .args = {archive}}) {}
};

}  // namespace zorvik::tarvane::testing

namespace zorvik::tarvane::testing {

// Hand-made tar streams for cases the tools do not produce on request.
class TarBuilder {
public:
    // A ustar header (checksum filled in) and the data padded to 512 bytes.
    // `size_field` overrides the size written in the header.
    TarBuilder& entry(const std::string& name, char type, const std::string& data = {}, unsigned mode = 0644,
                      long long mtime = 1000, const std::string& link = {},
                      std::optional<unsigned long long> size_field = std::nullopt);
    // Replaces the 12 bytes of the last header's size field (checksum made again).
    TarBuilder& size_field(const std::string& field);
    // A pax record set of type 'x' (per entry) or 'g' (global).
    TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
    // Raw bytes.
    TarBuilder& raw(const std::string& bytes);
    // The stream with two zero blocks at the end.
    std::string finish() const;

private:
    std::string out_;
    std::size_t last_header_ = 0;
};

}  // namespace zorvik::tarvane::testing
