/*
 * Builds the list of drives to show from the kernel's mount table and the output of lsblk.
 * load_drive_list reads both, the parsers turn them into MountEntry and BlockDeviceRow values, and
 * build_drive_list merges them without touching the system. Either source may fail: the root entry
 * is listed in any case, and the rest shrinks to what the other source supports. Both formats
 * escape special characters, so the parsers split the text first and decode the pieces afterwards.
 */
#include "drives/drive_list.hpp"

#include <algorithm>
#include <fstream>
#include <span>
#include <sstream>
#include <unordered_set>

#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/text.hpp"

namespace zorvik::drives {

namespace {

// An allow-list for mounted file systems: types not named here, such as proc or tmpfs, do not
// appear as drives.
constexpr std::string_view kListedFsTypes[] = {"ext2", "ext3", "ext4",  "btrfs", "xfs",   "f2fs",    "zfs", "reiserfs",
                                               "jfs",  "vfat", "exfat", "ntfs",  "ntfs3", "iso9660", "udf", "fuseblk"};
// Types that are not offered for mounting, among them swap space and containers that hold other
// volumes.
constexpr std::string_view kHiddenFsTypes[] = {"", "swap", "crypto_LUKS", "LVM2_member", "linux_raid_member"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Lines split at "\n" with one "\r" before it removed; blank lines skipped.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The remainder is set before the callback runs, so a line that is skipped or left early
        // still moves the loop on.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (base::trim_ascii_space(line).empty()) continue;
        f(line);
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode_lsblk_value(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Decodes "\x" and two hex digits into one byte: "My\x20Disk" becomes "My Disk", as 2 * 16
        // + 0 is 32. An incomplete or invalid escape is kept as written.
        if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x') {
            const int hi = hex_digit(raw[i + 2]), lo = hex_digit(raw[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        out += raw[i];
    }
    // Conversion to display text waits until the whole value is decoded, because a character may
    // be spread over several escaped bytes.
    return base::display_lossy(out);
}

bool in_table(std::string_view value, std::span<const std::string_view> table) {
    return std::find(table.begin(), table.end(), value) != table.end();
}

// The pieces are views into the line and stay valid only as long as its text does. Runs of white
// space separate fields, so none is empty.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !is_space(line[j])) ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string label_of(std::string_view path) { return last_component(path).value_or("?"); }

}  // namespace

const std::vector<std::string>& lsblk_arguments() {
    // The column names must match the keys that parse_lsblk_line looks for; a column added here is
    // ignored there until it gets a branch.
    static const std::vector<std::string> args = {"-P", "-n", "-o",
                                                  "PATH,LABEL,FSTYPE,MOUNTPOINT,RM,HOTPLUG,TYPE,PKNAME"};
    return args;
}

// Both a run that failed to start or finish and an unsuccessful exit status are logged and give
// nothing, so callers need not tell them apart.
std::optional<std::string> run_lsblk(std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = {"lsblk"};
    for (const auto& a : lsblk_arguments()) argv.push_back(a);
    auto r = base::run_capture(std::move(argv), timeout);
    if (!r) {
        log::warn(kLogTarget, "lsblk did not run; drive metadata unavailable",
                  {{"error", base::os_error_text(r.error())}});
        return std::nullopt;
    }
    if (!r->status.success()) {
        log::warn(kLogTarget, "lsblk failed; drive metadata unavailable",
                  {{"status", base::exit_status_text(r->status)}, {"stderr", base::display_lossy(r->err)}});
        return std::nullopt;
    }
    return base::display_lossy(r->out);
}

// Reads KEY="value" pairs by name, so their order does not matter. Unknown keys are skipped,
// absent ones keep the row's defaults, and an unclosed quote ends the line with the pairs read so
// far.
BlockDeviceRow parse_lsblk_line(std::string_view line) {
    BlockDeviceRow row;
    std::string_view rest = line;
    for (;;) {
        std::size_t eq = rest.find("=\"");
        if (eq == std::string_view::npos) break;
        // The rest begins with the blank that separates two pairs, hence the trimming.
        const std::string_view key = base::trim_ascii_space(rest.substr(0, eq));
        rest = rest.substr(eq + 2);
        // lsblk writes a quote inside a value as a hex escape, so the next plain quote is the
        // closing one. This holds only because decoding comes after the search.
        std::size_t close = rest.find('"');
        if (close == std::string_view::npos) break;
        std::string value = decode_lsblk_value(rest.substr(0, close));
        rest = rest.substr(close + 1);
        if (key == "PATH")
            row.path = std::move(value);
        else if (key == "LABEL")
            row.label = std::move(value);
        else if (key == "FSTYPE")
            row.fstype = std::move(value);
        else if (key == "MOUNTPOINT")
            row.mountpoint = std::move(value);
        else if (key == "TYPE")
            row.type = std::move(value);
        else if (key == "PKNAME")
            row.pkname = std::move(value);
        else if (key == "RM")
            row.rm = value == "1";
        else if (key == "HOTPLUG")
            row.hotplug = value == "1";
    }
    return row;
}

std::vector<BlockDeviceRow> parse_lsblk_output(std::string_view text) {
    std::vector<BlockDeviceRow> rows;
    for_each_line(text, [&](std::string_view line) { rows.push_back(parse_lsblk_line(line)); });
    return rows;
}

std::string unescape_mount_field(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto octal = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            // Three octal digits form one byte: "\040" is 0 * 64 + 4 * 8 + 0 = 32, a space. The
            // mask keeps values above 255 within a byte.
            out += static_cast<char>(((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')) & 0xff);
            i += 3;
            continue;
        }
        out += s[i];
    }
    return base::display_lossy(out);
}

std::vector<MountEntry> parse_mount_table(std::string_view text) {
    std::vector<MountEntry> out;
    std::unordered_set<std::string> seen;
    for_each_line(text, [&](std::string_view line) {
        const auto f = fields_of(line);
        // The fields are device, mount point and type; a shorter line cannot be used. Returning
        // here leaves the callback and so skips just this line.
        if (f.size() < 3) return;
        std::string mount_point = unescape_mount_field(f[1]);
        // The root is left out because build_drive_list adds it itself. The test comes before the
        // entry in seen, so a mount of an unlisted type does not use up its mount point for a
        // later one.
        if (mount_point == "/" || !in_table(f[2], kListedFsTypes)) return;
        if (!seen.insert(mount_point).second) return;
        out.push_back({unescape_mount_field(f[0]), std::move(mount_point)});
    });
    return out;
}

// Trailing slashes are dropped first: "/media/usb/" gives "usb". The loop keeps a lone "/", whose
// name is then empty, so the root has no component and label_of shows "?".
std::optional<std::string> last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "..") return std::nullopt;
    return std::string(name);
}

// The order is the root, then mounted drives as the mount table lists them, then removable devices
// not yet mounted, sorted by path.
std::vector<Drive> build_drive_list(const std::optional<std::string>& mounts, const std::vector<BlockDeviceRow>& rows) {
    const std::vector<MountEntry> entries = mounts ? parse_mount_table(*mounts) : std::vector<MountEntry>{};
    std::vector<Drive> out;
    out.push_back(Drive{"/", std::nullopt, std::string("/"), false});
    std::unordered_set<std::string> mounted_devices;
    for (const auto& e : entries) {
        Drive d;
        d.mount_point = e.mount_point;
        d.label = label_of(e.mount_point);
        // Sources that are not device paths, such as a network share or a pool name, are listed
        // without a device and keep the default for removable.
        if (e.device.starts_with("/dev/")) {
            d.device = e.device;
            auto row =
                std::find_if(rows.begin(), rows.end(), [&](const BlockDeviceRow& r) { return r.path == e.device; });
            d.removable = row != rows.end() && (row->rm || row->hotplug);
        }
        mounted_devices.insert(e.device);
        out.push_back(std::move(d));
    }
    std::vector<const BlockDeviceRow*> offered;
    for (const auto& r : rows) {
        // Mounted devices are recognised from either source, as the rows and the mount table are
        // read at different moments. Devices that are neither removable nor hot-pluggable are not
        // offered.
        if (!r.mountpoint.empty() || mounted_devices.count(r.path) || !(r.rm || r.hotplug)) continue;
        // A whole disk counts only when it carries a file system itself; otherwise its partitions
        // are the ones to offer.
        if (!(r.type == "part" || (r.type == "disk" && !r.fstype.empty()))) continue;
        if (in_table(r.fstype, kHiddenFsTypes)) continue;
        // Points into rows, which stays unchanged for the whole function.
        offered.push_back(&r);
    }
    std::stable_sort(offered.begin(), offered.end(),
                     [](const BlockDeviceRow* a, const BlockDeviceRow* b) { return a->path < b->path; });
    for (const BlockDeviceRow* r : offered)
        out.push_back(Drive{r->label.empty() ? label_of(r->path) : r->label, r->path, std::nullopt, true});
    return out;
}

std::vector<Drive> load_drive_list() {
    std::optional<std::string> mounts;
    if (std::ifstream in("/proc/mounts"); in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        // An unreadable table leaves mounts unset, which build_drive_list treats as no entries.
        if (!in.bad()) mounts = ss.str();
    }
    std::vector<BlockDeviceRow> rows;
    if (auto text = run_lsblk()) rows = parse_lsblk_output(*text);
    return build_drive_list(mounts, rows);
}

}  // namespace zorvik::drives
