// The multi-rename dialog: its state, its sub-messages and the plan it gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>
#include <array>
#include "app/tab.hpp"
#include "multirename/rename_plan.hpp"

namespace zorvik::app {

namespace dialog {
// The multi-rename dialog: the entries to rename (panel order), the name of
// their folder, and the seven pattern texts by field index (0 name mask,
// 1 extension mask, 2 counter start, 3 step, 4 digits, 5 search, 6 replace).
// While `times_pending`, the times the panel's listing did not have yet are
// being read, and Rename waits for them.
struct MultiRename {
    std::vector<multirename::RenameEntry> entries;
    std::string folder;
    std::array<std::string, 7> fields{"[N]", "[E]", "1", "1", "1", "", ""};
    multirename::CaseMode case_mode = multirename::CaseMode::None;
    bool times_pending = false;
};
}  // namespace dialog

// The sub-messages of the multi-rename dialog.
namespace rename_msg {
struct FieldEdited { std::uint8_t field = 0; std::string text; };
struct CaseChosen { std::uint64_t value = 0; };
struct Confirm {};
struct Close {};
}  // namespace rename_msg
using MultiRenameMsg = std::variant<rename_msg::FieldEdited, rename_msg::CaseChosen, rename_msg::Confirm,
                                    rename_msg::Close>;

namespace request {
// The multi-rename dialog over these entries of the folder named `folder`;
// `times_pending` when the times of some are still to be read.
struct MultiRename { std::vector<multirename::RenameEntry> entries; std::string folder; bool times_pending = false; };
}  // namespace request

// The pattern of the dialog's texts and the plan it gives.
multirename::MultiRenamePattern multirename_pattern(const dialog::MultiRename& d);
std::vector<multirename::RenameRow> multirename_rows(const dialog::MultiRename& d);
// The multi-rename request of a tab: its marked entries in listing order,
// else the entry under the cursor, and the name of its folder.
request::MultiRename multirename_request(const Tab& tab);

}  // namespace zorvik::app
