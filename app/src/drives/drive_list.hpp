// The list of places the drive bar offers: the root, every mounted file
// system of a real disk type, and every removable device that is plugged in
// but not mounted. Built from the mount table and lsblk on every call.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::drives {

inline constexpr std::string_view kLogTarget = "zorvik::drives::linux";

struct Drive {
    std::string label;
    std::optional<std::string> device;       // a /dev path; none for the root
    std::optional<std::string> mount_point;  // none: plugged in, not mounted
    bool removable = false;
    friend bool operator==(const Drive&, const Drive&) = default;
};

// One line of lsblk's pairs output.
struct BlockDeviceRow {
    std::string path, label, fstype, mountpoint, type, pkname;
    bool rm = false;
    bool hotplug = false;
    friend bool operator==(const BlockDeviceRow&, const BlockDeviceRow&) = default;
};

// A kept line of the mount table, both fields decoded.
struct MountEntry {
    std::string device;
    std::string mount_point;
};

// The arguments lsblk is run with (after the program name).
const std::vector<std::string>& lsblk_arguments();

// How long lsblk may take before it is given up.
inline constexpr std::chrono::seconds kLsblkTimeout{10};

// lsblk's standard output, or nothing when it cannot run or fails (logged).
std::optional<std::string> run_lsblk(std::chrono::milliseconds timeout = kLsblkTimeout);

BlockDeviceRow parse_lsblk_line(std::string_view line);
std::vector<BlockDeviceRow> parse_lsblk_output(std::string_view text);

// One mount-table field with its octal escapes ("\040") decoded.
std::string unescape_mount_field(std::string_view field);

// The kept mounts of a mount table text: listed types only, "/" left out,
// the first line of a mount point wins.
std::vector<MountEntry> parse_mount_table(std::string_view text);

// The drive list from the mount table text (none: unreadable) and the rows.
std::vector<Drive> build_drive_list(const std::optional<std::string>& mounts, const std::vector<BlockDeviceRow>& rows);

// The whole listing: /proc/mounts and one lsblk run. Blocking; never fails.
std::vector<Drive> load_drive_list();

// The last component of a path, nothing for "/" and "..".
std::optional<std::string> last_component(std::string_view path);

}  // namespace zorvik::drives
