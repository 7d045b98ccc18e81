/*
 * Turns a mount or eject request into udisksctl commands and runs them through a replaceable
 * runner. The short drive_action reads fresh lsblk rows and hands them to the longer one, which
 * refuses devices not found there, then plans and calls run_drive_plan. Failures come back as text
 * in DriveActionResult, made of the command's own output and its exit status.
 */
#include "drives/drive_action.hpp"

#include <signal.h>
#include <string.h>

#include <fmt/format.h>

#include <algorithm>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/text.hpp"

namespace zorvik::drives {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The signal's name; a real-time signal is named from the nearer end of its
// range, as the shell's `kill -l` does ("SIGRTMIN+6", "SIGRTMAX-2").
std::string signal_name(int sig) {
    // With a range of 34 to 64, signal 40 is "SIGRTMIN+6" and 62 is "SIGRTMAX-2"; the middle, 49,
    // counts from the minimum. The bounds are compared at run time because the C library decides
    // them.
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
        const int from_min = sig - SIGRTMIN, to_max = SIGRTMAX - sig;
        if (from_min == 0) return "SIGRTMIN";
        if (to_max == 0) return "SIGRTMAX";
        return from_min <= to_max ? fmt::format("SIGRTMIN+{}", from_min) : fmt::format("SIGRTMAX-{}", to_max);
    }
    // Returns the name without "SIG", or null for a number it does not know, which is then printed
    // as it is.
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev ? fmt::format("SIG{}", abbrev) : fmt::format("SIG{}", sig);
}

}  // namespace

DriveCommand udisksctl_command(const std::string& verb, const std::string& device) {
    return DriveCommand{"udisksctl", {verb, "-b", device}};
}

// Ejecting acts on the whole disk, since powering it off takes every partition with it. For
// "/dev/sdb1" with parent "sdb", mounted "/dev/sdb2" is unmounted too, and "/dev/sdb" is powered
// off. A disk given directly has no parent name, so its own last path component serves to match
// its partitions.
std::vector<DriveCommand> plan_eject(const std::vector<BlockDeviceRow>& rows, const std::string& device) {
    std::optional<std::string> parent;
    auto self = std::find_if(rows.begin(), rows.end(), [&](const BlockDeviceRow& r) { return r.path == device; });
    if (self != rows.end()) {
        if (!self->pkname.empty())
            parent = self->pkname;
        else if (self->type == "disk")
            parent = last_component(self->path);
    }
    std::vector<DriveCommand> plan;
    for (const auto& r : rows) {
        const bool same = r.path == device || (parent && r.pkname == *parent);
        // A mount point in brackets, such as "[SWAP]", is a marker and not a directory that can be
        // unmounted.
        if (!same || r.mountpoint.empty() || r.mountpoint.front() == '[') continue;
        plan.push_back(udisksctl_command("unmount", r.path));
    }
    // With nothing to unmount in the rows, the plan still begins with an unmount of the device
    // itself. As run_drive_plan stops at a failure, the power-off then depends on that command
    // succeeding.
    if (plan.empty()) plan.push_back(udisksctl_command("unmount", device));
    plan.push_back(udisksctl_command("power-off", parent ? "/dev/" + *parent : device));
    return plan;
}

std::optional<std::string> mount_point_from_output(const std::string& out) {
    std::string_view text = out;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
        if (!line.starts_with("Mounted ")) continue;
        // Takes the first " at ", so a mount path that contains the same word stays whole.
        // "Mounted /dev/sdb1 at /media/usb." gives "/media/usb"; the final dot is optional and
        // only one is removed.
        std::size_t at = line.find(" at ");
        if (at == std::string_view::npos) return std::nullopt;
        std::string point(base::trim_ascii_space(line.substr(at + 4)));
        if (!point.empty() && point.back() == '.') point.pop_back();
        if (!point.starts_with("/")) return std::nullopt;
        return point;
    }
    return std::nullopt;
}

std::string exit_status_wording(const base::ExitStatus& status) {
    if (status.exited) return fmt::format("exit status: {}", status.code);
    return fmt::format("signal: {} ({}){}", status.signal, signal_name(status.signal),
                       status.core_dumped ? " (core dumped)" : "");
}

CommandRunner default_command_runner(std::chrono::milliseconds timeout) {
    return [timeout](const DriveCommand& c) {
        // Program and arguments stay separate elements, so spaces in a device name need no
        // quoting.
        std::vector<std::string> argv = {c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        return base::run_capture(std::move(argv), timeout);
    };
}

// An empty plan counts as success. A runner error means that the command gave no exit status, and
// its number is an errno value; a command that ran but failed is reported by its output instead.
DriveActionResult run_drive_plan(const std::vector<DriveCommand>& plan, const CommandRunner& run) {
    DriveActionResult result;
    for (const auto& c : plan) {
        auto r = run(c);
        if (!r) {
            const std::string why =
                r.error() == ETIMEDOUT ? std::string("no answer in time") : base::os_error_text(r.error());
            return DriveActionResult{false, std::nullopt, fmt::format("failed to run {}: {}", c.program, why)};
        }
        if (!r->status.success()) {
            std::string text;
            // Standard output comes before standard error, blank parts are left out, and the
            // status follows on a line of its own, as in "(exit status: 1)".
            for (const std::string* part : {&r->out, &r->err}) {
                std::string t(base::trim_ascii_space(base::display_lossy(*part)));
                if (t.empty()) continue;
                if (!text.empty()) text += '\n';
                text += t;
            }
            if (!text.empty()) text += '\n';
            text += "(" + exit_status_wording(r->status) + ")";
            return DriveActionResult{false, std::nullopt, std::move(text)};
        }
        // Starts afresh after each success, so the mount point returned is that of the last
        // command.
        result = DriveActionResult{};
        if (!c.args.empty() && c.args.front() == "mount")
            result.mount_point = mount_point_from_output(base::display_lossy(r->out));
    }
    return result;
}

DriveActionResult drive_action(const std::string& device, bool eject,
                               const std::optional<std::vector<BlockDeviceRow>>& rows, const CommandRunner& run) {
    // The device name reaches udisksctl as one argument of its own; still,
    // only a path that lsblk listed as a block device is acted on.
    const bool known = rows && std::any_of(rows->begin(), rows->end(), [&](const BlockDeviceRow& r) {
                           // Without lsblk rows nothing is known and the action is refused. Past
                           // this check rows holds a value, which plan_eject relies on.
                           return !r.path.empty() && r.path == device;
                       });
    if (!known || !device.starts_with("/dev/"))
        return DriveActionResult{false, std::nullopt, fmt::format("{} is not a block device listed by lsblk", device)};
    if (!eject) return run_drive_plan({udisksctl_command("mount", device)}, run);
    return run_drive_plan(plan_eject(*rows, device), run);
}

DriveActionResult drive_action(const std::string& device, bool eject) {
    std::optional<std::vector<BlockDeviceRow>> rows;
    if (auto text = run_lsblk()) rows = parse_lsblk_output(*text);
    return drive_action(device, eject, rows, default_command_runner());
}

}  // namespace zorvik::drives
