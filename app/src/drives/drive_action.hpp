// Mounting and ejecting a drive: plans udisksctl commands from current lsblk
// output and runs them one after another, each as a child process without a
// shell. Only block devices that lsblk reported are acted on.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drives/drive_list.hpp"
#include "zorvik/base/process.hpp"

namespace zorvik::drives {

struct DriveCommand {
    std::string program;            // "udisksctl"
    std::vector<std::string> args;  // verb, "-b", device
    friend bool operator==(const DriveCommand&, const DriveCommand&) = default;
};

struct DriveActionResult {
    bool ok = true;
    std::optional<std::string> mount_point;  // a mount that said where
    std::string error;                       // when not ok
};

// How long one udisksctl run may take (it may wait for an authorisation
// prompt) before it is stopped and the action fails.
inline constexpr std::chrono::seconds kUdisksTimeout{120};

DriveCommand udisksctl_command(const std::string& verb, const std::string& device);

// The unmounts of every mounted partition of the device's disk (in lsblk
// order), then the power-off of the disk.
std::vector<DriveCommand> plan_eject(const std::vector<BlockDeviceRow>& rows, const std::string& device);

// The mount point of udisksctl's "Mounted X at Y." line, if any.
std::optional<std::string> mount_point_from_output(const std::string& out);

// "exit status: N", or "signal: N (SIGNAME)".
std::string exit_status_wording(const base::ExitStatus& status);

// Runs one command to its end (stdin empty, output captured).
using CommandRunner = std::function<std::expected<base::CaptureResult, int>(const DriveCommand&)>;
CommandRunner default_command_runner(std::chrono::milliseconds timeout = kUdisksTimeout);

// Runs the commands in order, stopping at the first failure.
DriveActionResult run_drive_plan(const std::vector<DriveCommand>& plan, const CommandRunner& run);

// Mounts (eject false) or ejects the device. `rows`: current lsblk output,
// nothing when lsblk failed; a device not among them is refused.
DriveActionResult drive_action(const std::string& device, bool eject,
                               const std::optional<std::vector<BlockDeviceRow>>& rows, const CommandRunner& run);

// The same with a fresh lsblk run and real udisksctl children. Blocking.
DriveActionResult drive_action(const std::string& device, bool eject);

}  // namespace zorvik::drives
