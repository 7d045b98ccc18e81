// The make-folder dialog: the folder it creates in and the typed name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvik::app {

namespace dialog {
struct MkDir { std::string dir; std::string name; };
}  // namespace dialog

namespace request {
struct MkDir { std::string location; };
}  // namespace request

}  // namespace zorvik::app
