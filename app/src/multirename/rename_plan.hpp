// The multi-rename plan: the mask expander (name, extension, folder, counter
// and date tokens), the pattern built from the dialog's texts, and the new
// name of every entry after search-and-replace and case conversion, with the
// rows that must not be renamed marked as conflicts. Pure: no disk access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/vfs/vfs.hpp"

namespace zorvik::multirename {

using vfs::FileTime;

enum class CaseMode : std::uint8_t { None = 0, Upper = 1, Lower = 2, TitleFirst = 3, TitleAll = 4 };

struct MultiRenamePattern {
    std::string name_mask = "[N]";
    std::string ext_mask = "[E]";
    std::int64_t counter_start = 1;
    std::int64_t counter_step = 1;
    std::uint64_t counter_digits = 1;
    std::string search;
    std::string replace;
    CaseMode case_mode = CaseMode::None;
};

struct RenameEntry {
    std::string name;
    std::optional<FileTime> modified;
    friend bool operator==(const RenameEntry&, const RenameEntry&) = default;
};

struct RenameRow {
    std::string old_name;
    std::string new_name;
    bool conflict = false;
    friend bool operator==(const RenameRow&, const RenameRow&) = default;
};

// The widest counter text; a larger digit count is cut to it.
inline constexpr std::uint64_t kMaxCounterDigits = 65535;

// One mask for one file. `modified` is rendered in UTC; without it the
// date tokens expand to nothing.
std::string expand_rename_mask(std::string_view mask, std::string_view stem, std::string_view extension,
                               std::string_view folder, std::int64_t counter, std::uint64_t digits,
                               std::optional<FileTime> modified);

// The pattern from the dialog's texts: the three numbers are trimmed and
// parsed, 1 when a text does not parse; the other texts as typed.
MultiRenamePattern multirename_spec_from_dialog(std::string_view name_mask, std::string_view ext_mask,
                                                std::string_view start, std::string_view step,
                                                std::string_view digits, std::string_view search,
                                                std::string_view replace, CaseMode case_mode);

// One row per entry in order. A row is a conflict when its new name is
// empty, ".", "..", holds "/" or NUL, or is shared with another row.
std::vector<RenameRow> compute_rename_plan(const std::vector<RenameEntry>& entries,
                                           const MultiRenamePattern& pattern, std::string_view folder);

// The new name is one the plan never renames to (empty, ".", "..", "/", NUL).
bool is_unusable_name(std::string_view name);

}  // namespace zorvik::multirename
