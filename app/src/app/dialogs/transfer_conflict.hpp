// The question of a transfer whose target exists: skip, overwrite, for one or all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvik::app {

namespace dialog {
// The focused button of the transfer-conflict dialog: the four answers, then Cancel.
enum class ConflictFocus : std::uint8_t { Skip = 0, SkipAll = 1, Overwrite = 2, OverwriteAll = 3, Cancel = 4 };
// `set`: the conflict set this dialog belongs to.
struct TransferConflict {
    std::uint64_t set = 0;
    std::string path;
    std::uint64_t index = 0;
    std::uint64_t total = 0;
    ConflictFocus focus = ConflictFocus::Overwrite;
};
}  // namespace dialog

}  // namespace zorvik::app
