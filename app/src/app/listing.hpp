// How a panel shows its listing: the order of the entries, the five columns
// and the text of every cell.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/vfs/entry_list.hpp"
#include "zorvik/vfs/vfs.hpp"

namespace zorvik::app {

using vfs::EntryList;
using vfs::EntryView;
using vfs::FileTime;
using vfs::VfsEntry;

enum class SortKey : std::uint8_t { Name = 0, Ext = 1, Size = 2, DateTime = 3 };

// Computed sizes of sub-directories by name.
using DirSizes = std::map<std::string, std::uint64_t, std::less<>>;

// Column widths in pixels: the name column takes what the four fixed ones leave.
inline constexpr float kExtWidth = 80, kSizeWidth = 100, kDateWidth = 150, kAttrsWidth = 110;
inline constexpr float kFixedColumns = kExtWidth + kSizeWidth + kDateWidth + kAttrsWidth;
inline constexpr float kMinListWidth = 580;
float name_column_width(float available_width);

// Glyphs of the embedded icon font.
inline constexpr char32_t kFolderGlyph = 0xE5FF;
inline constexpr char32_t kFileGlyph = 0xEA7B;

// A name split at its last "." that is not its first character: (stem,
// extension). Directories are never split.
std::pair<std::string, std::string> split_name(std::string_view name, bool is_dir);

// Whether `a` sorts before `b`: directories first, then by the key in the
// direction; ties are equal (the sort is stable).
bool entry_less(SortKey key, bool ascending, const DirSizes& dir_sizes, const EntryView& a, const EntryView& b);

// A stable sort of a listing in entry_less order; the lower-cased names and
// extensions are computed once per entry, not once per comparison.
void sort_listing(EntryList& entries, SortKey key, bool ascending, const DirSizes& dir_sizes);

// "512 B", "1.5 MB", "2.0 kiB".
std::string format_size(std::uint64_t bytes, bool binary_units, std::uint8_t decimals);

// A calendar date and time in UTC from a file time; nothing when out of range.
struct DateTime {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
    std::uint32_t nanos;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};
std::optional<DateTime> system_time_to_datetime(std::int64_t seconds, std::uint32_t nanos);

// A file time rendered in the local time zone with a strftime format; empty
// when the time cannot be shown.
std::string format_local_time(const FileTime& time, const char* format);

// The date column: "%Y-%m-%d %H:%M" in local time, empty without a time.
std::string date_cell(const std::optional<FileTime>& mtime);

// The attributes column: "l" or "-", then rwx for owner, group and others.
std::string attrs_cell(const EntryView& entry);

// Fits a name text into a column: at most n = floor(max(width - 4, 0) / 8.06)
// characters, the middle replaced by "…".
std::string fit_name(std::string_view text, float width);

// The UTF-8 text of one code point.
std::string utf8_of(char32_t c);

}  // namespace zorvik::app
