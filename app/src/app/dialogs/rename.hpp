// The rename dialog of the entry under the cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvik::app {

namespace dialog {
struct Rename { std::string path; std::string name; };
}  // namespace dialog

namespace request {
struct Rename { std::string path; std::string name; };
}  // namespace request

}  // namespace zorvik::app
