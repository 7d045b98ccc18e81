// The drive watcher: block devices appearing in or vanishing from /dev
// (inotify, disk and partition names only) and changes of the process's
// mount table (poll on /proc/self/mounts). A burst of such signals within
// the settling time gives one report.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik::watch {

bool is_all_digits(std::string_view text);
std::optional<std::pair<std::string_view, std::string_view>> split_once_char(std::string_view text, char c);
bool is_digits_or_partition(std::string_view text);

// A disk or partition node name: sda, sdb1, vda2, sr0, mmcblk0p1, nvme0n1p2.
bool is_block_device_name(std::string_view name);

// A file-notification event as the block-device filter sees it.
enum class NotifyKind : std::uint8_t { Any, Access, Create, Modify, Remove, Other };
// Whether the event asks for a drive-list refresh.
bool block_device_event_filter(NotifyKind kind, const std::vector<std::string>& paths);

// Waits (on the calling thread) for mount-table change notices of the open
// /proc/self/mounts descriptor, re-reads it and calls `signal` per change;
// ends when `signal` returns false, `stopped()` is true, or poll fails.
// Closes the descriptor.
void mount_table_watch_thread(int fd, const std::function<bool()>& signal, const std::function<bool()>& stopped,
                              std::chrono::milliseconds tick = std::chrono::milliseconds(100));

struct DriveWatchOptions {
    std::string dev_dir = "/dev";
    std::string mounts = "/proc/self/mounts";
    std::chrono::milliseconds settle{250};
    std::chrono::milliseconds tick{100};
};

// The body of the drive-watcher source: `report` once per settled burst of
// device and mount-table signals, until `stopped()` or `report` says no.
void run_drive_watch(const std::function<bool()>& report, const std::function<bool()>& stopped,
                     const DriveWatchOptions& options = {});

}  // namespace zorvik::watch
