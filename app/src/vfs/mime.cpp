#include "vfs/mime.hpp"

#include <fcntl.h>
#include <magic.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zorvik/base/bytes.hpp"
#include "zorvik/base/lazy_library.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::vfs {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// libmagic is opened on the first probe: a run that detects no type never
// maps it.
#define ZORVIK_LIBMAGIC_FUNCTIONS(X) X(magic_open) X(magic_load) X(magic_buffer) X(magic_close)

struct LibMagic {
    ZORVIK_LIBMAGIC_FUNCTIONS(ZORVIK_FUNCTION_POINTER)
};

const LibMagic* libmagic() {
    static const base::LazyLibrary<LibMagic> library("libmagic.so.1", [](void* library, LibMagic& table) -> const char* {
        ZORVIK_LIBMAGIC_FUNCTIONS(ZORVIK_BIND_FUNCTION)
        return nullptr;
    });
    auto table = library.load();
    return table ? *table : nullptr;
}

// One signature database for the process; a cookie may not be used by two
// threads at once, so calls take turns (a probe takes microseconds).
struct MagicCookie {
    const LibMagic* lib = libmagic();
    magic_t cookie = nullptr;
    bool loaded = false;
    MagicCookie() {
        if (lib) cookie = lib->magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR | MAGIC_NO_CHECK_COMPRESS);
        if (cookie) loaded = lib->magic_load(cookie, nullptr) == 0;
    }
    ~MagicCookie() {
        if (cookie) lib->magic_close(cookie);
    }
    MagicCookie(const MagicCookie&) = delete;
    MagicCookie& operator=(const MagicCookie&) = delete;
};

std::string probe_signature(std::string_view bytes) {
    if (bytes.empty()) return "application/x-empty";
    static MagicCookie magic;
    static std::mutex lock;
    std::lock_guard guard(lock);
    if (!magic.loaded) return std::string(kOctetStream);
    const char* type = magic.lib->magic_buffer(magic.cookie, bytes.data(), bytes.size());
    if (!type) return std::string(kOctetStream);
    // Only the media type itself: the library may append remarks
    // ("application/x-executable, no program header").
    std::string_view t(type);
    t = t.substr(0, t.find_first_of(",; \t"));
    if (t.empty()) return std::string(kOctetStream);
    return std::string(t);
}

// The signature library's names where ours (those the plugin manifests use)
// differ. Position-independent executables and shared objects are both ELF
// images the executable renderer reads.
std::string apply_aliases(std::string type) {
    struct Alias {
        std::string_view from, to;
    };
    static constexpr Alias kAliases[] = {
        {"image/vnd.ms-dds", "image/x-dds"},
        {"image/vnd.radiance", "image/x-hdr"},
        {"image/x-qoi", "image/qoi"},
        {"application/x-dosexec", "application/vnd.microsoft.portable-executable"},
        {"application/x-pie-executable", "application/x-executable"},
        {"application/x-sharedlib", "application/x-executable"},
    };
    for (const auto& a : kAliases)
        if (type == a.from) return std::string(a.to);
    return type;
}

bool ends_with_nocase(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    name.remove_prefix(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

using base::be32;

bool is_mach_o(std::string_view b) {
    if (b.size() < 4) return false;
    const std::uint32_t magic = be32(b, 0);
    if (magic == 0xCEFAEDFE || magic == 0xCFFAEDFE || magic == 0xFEEDFACE || magic == 0xFEEDFACF) return true;
    if (magic == 0xCAFEBABE && b.size() >= 8) {
        const std::uint32_t arch_count = be32(b, 4);
        return arch_count >= 1 && arch_count <= 30;
    }
    return false;
}

bool is_svg_start(std::string_view b) {
    if (b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
    while (!b.empty() && (b.front() == '\t' || b.front() == '\n' || b.front() == '\r' || b.front() == ' '))
        b.remove_prefix(1);
    return b.size() >= 4 && ends_with_nocase(b.substr(0, 4), "<svg");
}

// Length of the valid UTF-8 sequence at `i`, 0 when invalid; `cut` is set
// when the sequence is only incomplete because the window ends.
std::size_t utf8_at(std::string_view b, std::size_t i, bool& cut) {
    cut = false;
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= b.size()) {
            cut = true;
            return 0;
        }
        const auto cc = static_cast<unsigned char>(b[i + k]);
        if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return 0;
    }
    return len;
}

bool looks_like_text(std::string_view b) {
    b = b.substr(0, kTextProbe);
    const std::size_t n = b.size();
    if (n == 0) return false;
    std::size_t controls = 0;
    for (std::size_t i = 0; i < n;) {
        const auto c = static_cast<unsigned char>(b[i]);
        if (c == 0) return false;
        if (c < 32 && !(c >= 9 && c <= 13)) ++controls;
        bool cut = false;
        const std::size_t len = utf8_at(b, i, cut);
        if (len == 0) {
            // Only a character cut off by the end of the window may be
            // incomplete (its start lies within the last 3 bytes).
            if (cut && n - i <= 3) break;
            return false;
        }
        i += len;
    }
    return controls * 100 < n;
}

std::string refine(std::string type, std::string_view text_probe, std::optional<std::string_view> name) {
    // Name refinements compare exactly: backup.TGZ stays a gzip stream.
    if (name) {
        const std::string_view n = *name;
        if (type == "application/gzip") {
            if (n.ends_with(".tar.gz") || n.ends_with(".tgz")) return "application/x-compressed-tar";
            if (n.ends_with(".svgz")) return "image/svg+xml";
        } else if (type == "application/x-bzip2") {
            if (n.ends_with(".tar.bz2")) return "application/x-bzip-compressed-tar";
        } else if (type == "application/x-xz") {
            if (n.ends_with(".tar.xz")) return "application/x-xz-compressed-tar";
        } else if (type == "application/zstd") {
            if (n.ends_with(".tar.zst")) return "application/x-zstd-compressed-tar";
        }
    }
    // The signature library calls any text "text/plain"; an SVG drawing
    // without an XML declaration is text that opens with its tag.
    if (type == "text/plain" && is_svg_start(text_probe)) return "image/svg+xml";
    if (type != kOctetStream) return type;
    if (is_mach_o(text_probe)) return "application/x-mach-binary";
    if (text_probe.substr(0, 2) == "BM") return "image/bmp";
    if (is_svg_start(text_probe)) return "image/svg+xml";
    if (looks_like_text(text_probe)) return "text/plain";
    return type;
}

}  // namespace

std::string sniff_mime_bytes(std::string_view bytes, std::optional<std::string_view> name) try {
    std::string type = apply_aliases(probe_signature(bytes.substr(0, kSignatureProbe)));
    // A name that is not UTF-8 is no name: no refinement by it.
    if (name && !base::is_valid_utf8(*name)) name.reset();
    return refine(std::move(type), bytes.substr(0, kTextProbe), name);
} catch (...) {
    return std::string(kOctetStream);
}

std::string sniff_mime(const std::string& path) try {
    std::string probe(kSignatureProbe, '\0');
    std::size_t filled = 0;
    bool ok = false;
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd) {
        ok = true;
        while (filled < probe.size()) {
            ssize_t n = ::read(fd.get(), probe.data() + filled, probe.size() - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
    }
    probe.resize(filled);
    std::string type = ok ? apply_aliases(probe_signature(probe)) : std::string(kOctetStream);
    std::optional<std::string> name = base::path_file_name(path);
    if (name && !base::is_valid_utf8(*name)) name.reset();
    // The text probe is the file's first bytes, already read above.
    const std::string_view text = ok ? std::string_view(probe).substr(0, kTextProbe) : std::string_view();
    return refine(std::move(type), text, name ? std::optional<std::string_view>(*name) : std::nullopt);
} catch (...) {
    return std::string(kOctetStream);
}

}  // namespace zorvik::vfs
