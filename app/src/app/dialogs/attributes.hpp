// The permission editor and its octal text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <string_view>

namespace zorvik::app {

namespace dialog {
// The permission editor. `error`: the octal text does not read as mode bits.
// `reading`: the file whose own bits are being read to start from, until
// they are in or the user changes the bits.
struct Attributes {
    std::vector<std::string> paths;
    std::string octal;
    std::uint32_t bits = 0;
    bool error = false;
    std::optional<std::string> reading;
};
}  // namespace dialog

// The sub-messages of the attributes dialog.
namespace attributes {
struct OctalEdited { std::string text; };
struct BitsToggled { std::uint32_t mask = 0; };
struct Apply {};
struct Close {};
}  // namespace attributes
using AttributesMsg = std::variant<attributes::OctalEdited, attributes::BitsToggled, attributes::Apply,
                                   attributes::Close>;

namespace request {
// The permission editor for `paths`, starting from `mode`, or from the
// bits of the file `mode_of` once they are read.
struct Attributes { std::vector<std::string> paths; std::uint32_t mode = 0; std::optional<std::string> mode_of; };
}  // namespace request

// The octal text of the attributes dialog as mode bits: trimmed, octal digits
// only, at most 7777; nothing otherwise.
std::optional<std::uint32_t> parse_octal_mode(std::string_view text);
// Mode bits as four octal digits ("0644").
std::string octal_mode_text(std::uint32_t bits);

}  // namespace zorvik::app
