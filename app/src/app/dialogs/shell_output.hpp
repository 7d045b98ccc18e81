// The output of a command run from the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvik::app {

namespace dialog {
struct ShellOutput { std::string command; std::string output; };
}  // namespace dialog

}  // namespace zorvik::app
