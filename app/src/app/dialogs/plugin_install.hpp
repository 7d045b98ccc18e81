// The confirmation before a plugin program is installed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvik::app {

namespace dialog {
// The confirmation before a plugin program is installed: the chosen file,
// where it goes, the digest and size the user approves.
struct PluginInstall {
    std::string source;
    std::string target;
    std::string sha256;
    std::uint64_t size = 0;
    bool ack = false;
};
}  // namespace dialog

// The sub-messages of the plugin-install confirmation.
namespace install {
struct AckToggled { bool on = false; };
struct Install {};
struct Cancel {};
}  // namespace install
using PluginInstallMsg = std::variant<install::AckToggled, install::Install, install::Cancel>;

}  // namespace zorvik::app
