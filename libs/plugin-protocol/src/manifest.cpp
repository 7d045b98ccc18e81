/*
 * Writes manifest texts to files in the folder of the running executable, then ends the process.
 * write_manifest names its file after the executable, while write_manifests uses the names it is
 * given; both report to stderr and exit with 0 once the files are written or 1 when a write fails.
 * The helpers return their errors as text and leave the exit to these two.
 */
#include "zorvik/plugin_protocol/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/plugin_protocol/runtime.hpp"

namespace zorvik::plugin_protocol {

namespace {

// The flush matters because callers go on to std::_Exit, which need not flush stdio buffers.
void print_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The folder part of an absolute executable path, or nothing.
std::optional<std::string> parent_of(const std::string& path) {
    // /opt/bin/tool gives /opt/bin and /tool gives /, while / itself has no parent.
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    if (slash == 0) return path == "/" ? std::nullopt : std::optional<std::string>("/");
    return path.substr(0, slash);
}

// The file name without its last extension; a name that starts with a dot
// and has no other dot is its own stem.
std::optional<std::string> stem_of(const std::string& path) {
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // Only the last dot counts: tool.tar.gz gives tool.tar, and .tool stays whole.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

}  // namespace

std::expected<std::string, std::string> current_exe_path() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(base::last_os_error_text());
    // readlink cuts a long target without an error, so a result that fills the buffer is treated
    // as too long.
    if (static_cast<std::size_t>(n) >= buf.size()) return std::unexpected(base::os_error_text(ENAMETOOLONG));
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// An existing file is emptied at the open, so a failed write leaves it partly written.
std::expected<void, std::string> write_text_file(const std::string& path, std::string_view text) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(base::last_os_error_text());
    // write may take fewer bytes than offered; the loop goes on with the rest, and repeats a call
    // that a signal interrupted.
    while (!text.empty()) {
        ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::last_os_error_text());
        }
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // Linux has released the descriptor even when close reports EINTR, so that is no failure;
    // other errors can mean that data was lost.
    if (const int err = fd.close(); err != 0 && err != EINTR) return std::unexpected(base::os_error_text(err));
    return {};
}

// Returns the path written: /opt/tool.bin gives /opt/tool.toml.
std::expected<std::string, std::string> write_manifest_beside(const std::string& exe_path, std::string_view text) {
    auto parent = parent_of(exe_path);
    if (!parent) return std::unexpected(std::string("exe has no parent directory"));
    auto stem = stem_of(exe_path);
    if (!stem) return std::unexpected(std::string("exe has no file stem"));
    std::string target = base::path_join(*parent, base::display_lossy(*stem) + ".toml");
    ZORVIK_TRY(write_text_file(target, text));
    return target;
}

void write_manifest(std::string_view text) {
    auto exe = current_exe_path();
    auto written = exe ? write_manifest_beside(*exe, text) : std::unexpected(exe.error());
    if (!written) {
        print_line(fmt::format("error writing manifest: {}", written.error()));
        std::_Exit(1);
    }
    print_line(fmt::format("wrote {}", *written));
    std::_Exit(0);
}

void write_manifests(std::span<const ManifestFile> files) {
    // A single manifest is named after the executable and its file_name is not used. The call does
    // not return, so the rest handles several files, or none, which exits with 0.
    if (files.size() == 1) write_manifest(files.front().text);
    auto exe = current_exe_path();
    if (!exe) abort_plugin("current exe", exe.error());
    auto parent = parent_of(*exe);
    if (!parent) abort_plugin("exe has no parent directory");
    // Stops at the first failure; files already written stay.
    for (const auto& m : files) {
        std::string path = base::path_join(*parent, m.file_name);
        if (auto r = write_text_file(path, m.text); !r) {
            print_line(fmt::format("error writing {}: {}", path, r.error()));
            std::_Exit(1);
        }
        print_line(fmt::format("wrote {}", path));
    }
    std::_Exit(0);
}

}  // namespace zorvik::plugin_protocol
