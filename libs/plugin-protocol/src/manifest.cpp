#include "zorvik/plugin_protocol/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/plugin_protocol/runtime.hpp"

namespace zorvik::plugin_protocol {

namespace {

constexpr std::string_view kZipManifest = R"toml(id = "zip"
name = "Zip archive"
version = "1.4.2"
kind = "packer"
exe = "zipvane"

[packer]
extensions = ["zip"]
mime = ["application/zip"]
can_pack = true
compression_levels = ["Store", "Fast", "Normal", "Best"]
supports_password = true
supports_chunking = false
icon = "\uf410"
)toml";

constexpr std::string_view kSevenManifest = R"toml(id = "7z"
name = "7-Zip archive"
version = "1.5.2"
kind = "packer"
exe = "sevenvane"

[packer]
extensions = ["7z"]
mime = ["application/x-7z-compressed"]
can_pack = true
compression_levels = ["Store", "Fast", "Normal", "Best"]
supports_password = true
supports_chunking = false
supports_encrypt_names = true
icon = "\uf410"
)toml";

// The icon is U+EDE9 written as the character itself.
constexpr std::string_view kRarManifest = "id = \"rar\"\n"
                                          "name = \"RAR archive\"\n"
                                          "version = \"1.1.2\"\n"
                                          "kind = \"packer\"\n"
                                          "exe = \"rarvane\"\n"
                                          "\n"
                                          "[packer]\n"
                                          "extensions = [\"rar\"]\n"
                                          "mime = [\"application/vnd.rar\", \"application/x-rar-compressed\", "
                                          "\"application/x-rar\"]\n"
                                          "can_pack = false\n"
                                          "compression_levels = []\n"
                                          "supports_password = false\n"
                                          "supports_chunking = false\n"
                                          "icon = \"\xEE\xB7\xA9\"\n";

constexpr std::string_view kIsoManifest = R"toml(id = "iso"
name = "ISO 9660 image"
version = "1.0.5"
kind = "packer"
exe = "isovane"

[packer]
extensions = ["iso"]
mime = ["application/x-iso9660-image"]
can_pack = false
compression_levels = []
supports_password = false
supports_chunking = false
icon = "\uede9"
)toml";

constexpr std::string_view kFtpManifest = R"toml(# Plugin manifest — read by the app at startup. The order of `fields` here is
# the order their values are handed to the plugin process as arguments.
id = "ftp"
name = "FTP"
version = "1.2.3"
kind = "vfs"
exe = "ftpvane"

[connection]
fields = [
    { key = "host", label = "Host", kind = "text", required = true },
    { key = "port", label = "Port", kind = "number", default = "21" },
    { key = "user", label = "User", kind = "text", default = "anonymous" },
    { key = "password", label = "Password", kind = "secret" },
]
)toml";

constexpr std::string_view kSmbManifest = R"toml(# Plugin manifest — read by the app at startup to learn what this plugin
# is and how to present it. The app never spawns the plugin to discover it.
id = "smb"
name = "SMB"
version = "1.2.4"
kind = "vfs"
exe = "smbvane"

# Connect-dialog fields. Their order here is also the order field values
# are handed to the plugin process as arguments.
[connection]
fields = [
    { key = "host", label = "Host", kind = "text", required = true },
    { key = "port", label = "Port", kind = "number", default = "445" },
    { key = "user", label = "User", kind = "text" },
    { key = "password", label = "Password", kind = "secret" },
    { key = "share", label = "Share", kind = "text" },
]
)toml";

constexpr std::string_view kSftpManifest = R"toml(# Plugin manifest — read by the app at startup. The order of `fields` here is
# the order their values are handed to the plugin process as arguments.
id = "sftp"
name = "SFTP"
version = "1.1.3"
kind = "vfs"
exe = "sftpvane"

[connection]
fields = [
    { key = "host", label = "Host", kind = "text", required = true },
    { key = "port", label = "Port", kind = "number", default = "22" },
    { key = "user", label = "User", kind = "text", required = true },
    { key = "password", label = "Password", kind = "secret" },
]
)toml";

constexpr std::string_view kIconsManifest = R"toml(id = "icons"
name = "Icon viewer (ICO/ICNS)"
version = "1.0.1"
kind = "viewer"
exe = "iconvane"

[viewer]
extensions = ["ico", "cur", "icns"]
mime = ["image/vnd.microsoft.icon", "image/x-icns"]
)toml";

constexpr std::string_view kImageManifest = R"toml(id = "image"
name = "Image viewer"
version = "1.0.1"
kind = "viewer"
exe = "imagevane"

# Extensions are matched first, which works even when content sniffing cannot
# identify the format (TGA); `mime` then confirms or catches extensionless files.
[viewer]
extensions = ["jpg", "jpeg", "jpe", "png", "gif", "bmp", "dib", "tga", "tpic", "tiff", "tif", "webp", "dds", "exr", "hdr", "qoi"]
mime = ["image/jpeg", "image/png", "image/gif", "image/bmp", "image/x-tga", "image/x-win-bitmap", "image/tiff", "image/webp", "image/x-dds", "image/x-exr", "image/x-hdr", "image/qoi"]
)toml";

constexpr std::string_view kSvgManifest = R"toml(id = "svg"
name = "SVG viewer"
version = "1.0.1"
kind = "viewer"
exe = "svgvane"

[viewer]
extensions = ["svg", "svgz"]
mime = ["image/svg+xml"]
)toml";

constexpr std::string_view kExeinfoManifest = R"toml(id = "exeinfo"
name = "Executable info"
version = "1.0.1"
kind = "viewer"
exe = "exevane"

[viewer]
extensions = ["exe", "dll", "sys", "so", "dylib", "o", "obj", "elf"]
mime = [
    "application/x-executable",
    "application/x-object",
    "application/x-mach-binary",
    "application/vnd.microsoft.portable-executable",
]
)toml";

// The tar manifests; the icon is U+F0FFA written as the character itself.
#define ZORVIK_TAR_MANIFEST(ID, NAME, MIME, LEVELS)                                                   \
    "id = \"" ID "\"\n"                                                                               \
    "name = \"" NAME "\"\n"                                                                           \
    "version = \"1.5.1\"\n"                                                                           \
    "kind = \"packer\"\n"                                                                             \
    "exe = \"tarvane\"\n"                                                                             \
    "\n"                                                                                              \
    "[packer]\n"                                                                                      \
    "extensions = [\"" ID "\"]\n"                                                                     \
    "mime = [\"" MIME "\"]\n"                                                                         \
    "can_pack = true\n"                                                                               \
    "compression_levels = " LEVELS "\n"                                                               \
    "supports_password = false\n"                                                                     \
    "supports_chunking = false\n"                                                                     \
    "icon = \"\xF3\xB0\xBF\xBA\"\n"

#define ZORVIK_TAR_LEVELS "[\"Fast\", \"Normal\", \"Best\"]"

constexpr std::array<ManifestFile, 6> kTarManifests = {{
    {"tar.toml", ZORVIK_TAR_MANIFEST("tar", "Tar", "application/x-tar", "[]")},
    {"tar-gz.toml", ZORVIK_TAR_MANIFEST("tar.gz", "Tar.gz", "application/x-compressed-tar", ZORVIK_TAR_LEVELS)},
    {"tgz.toml", ZORVIK_TAR_MANIFEST("tgz", "Tgz", "application/x-compressed-tar", ZORVIK_TAR_LEVELS)},
    {"tar-bz2.toml",
     ZORVIK_TAR_MANIFEST("tar.bz2", "Tar.bz2", "application/x-bzip-compressed-tar", ZORVIK_TAR_LEVELS)},
    {"tar-xz.toml", ZORVIK_TAR_MANIFEST("tar.xz", "Tar.xz", "application/x-xz-compressed-tar", ZORVIK_TAR_LEVELS)},
    {"tar-zst.toml",
     ZORVIK_TAR_MANIFEST("tar.zst", "Tar.zst", "application/x-zstd-compressed-tar", ZORVIK_TAR_LEVELS)},
}};

#undef ZORVIK_TAR_MANIFEST
#undef ZORVIK_TAR_LEVELS

struct Shipped {
    std::string_view exe;
    std::string_view text;
};

constexpr std::array<Shipped, 11> kShipped = {{
    {"zipvane", kZipManifest},
    {"sevenvane", kSevenManifest},
    {"rarvane", kRarManifest},
    {"isovane", kIsoManifest},
    {"ftpvane", kFtpManifest},
    {"smbvane", kSmbManifest},
    {"sftpvane", kSftpManifest},
    {"iconvane", kIconsManifest},
    {"imagevane", kImageManifest},
    {"svgvane", kSvgManifest},
    {"exevane", kExeinfoManifest},
}};

void print_line(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The folder part of an absolute executable path, or nothing.
std::optional<std::string> parent_of(const std::string& path) {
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
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

}  // namespace

std::span<const ManifestFile> tar_manifests() { return kTarManifests; }

std::optional<std::string_view> shipped_manifest(std::string_view exe_name) {
    for (const auto& s : kShipped) {
        if (s.exe == exe_name) return s.text;
    }
    return std::nullopt;
}

std::expected<std::string, std::string> current_exe_path() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(base::last_os_error_text());
    if (static_cast<std::size_t>(n) >= buf.size()) return std::unexpected(base::os_error_text(ENAMETOOLONG));
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::expected<void, std::string> write_text_file(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(base::last_os_error_text());
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(base::os_error_text(err));
        }
        if (n == 0) {
            ::close(fd);
            return std::unexpected(std::string("failed to write whole buffer"));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(base::last_os_error_text());
    return {};
}

std::expected<std::string, std::string> write_manifest_beside(const std::string& exe_path, std::string_view text) {
    auto parent = parent_of(exe_path);
    if (!parent) return std::unexpected(std::string("exe has no parent directory"));
    auto stem = stem_of(exe_path);
    if (!stem) return std::unexpected(std::string("exe has no file stem"));
    std::string target = base::path_join(*parent, base::display_lossy(*stem) + ".toml");
    if (auto r = write_text_file(target, text); !r) return std::unexpected(r.error());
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

void write_tar_manifests() {
    auto exe = current_exe_path();
    if (!exe) abort_plugin("current exe", exe.error());
    auto parent = parent_of(*exe);
    if (!parent) abort_plugin("exe has no parent directory");
    for (const auto& m : kTarManifests) {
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
