// The editor choice for a file type without a configured editor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvik::app {

namespace dialog {
// The editor choice for a file type without a configured editor.
struct EditorChoice {
    std::string path;
    std::string mime;
    std::string command;
};
}  // namespace dialog

}  // namespace zorvik::app
