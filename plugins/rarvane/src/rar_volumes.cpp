/*
 * Works out which files form the volume set of a given RAR path and serves their joined bytes by
 * stream offset. VolumeSet::open passes the names found by rar_volume_names to open_paths, which
 * records where each file starts and how long it is; read_at turns an offset back into a volume
 * and a place within it from those tables. One descriptor is kept between reads, and open_index_
 * must name the volume it belongs to. Since read_at replaces both, calls on one set must not
 * overlap.
 */
#include "rar_volumes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"

namespace zorvik::rarvane {

namespace {

// Folds only `s`, and only ASCII letters, so `suffix` must be given in lower case.
bool iends_with(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char a = s[s.size() - suffix.size() + i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (a != suffix[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<std::string> rar_volume_names(std::string_view path, const std::function<bool(const std::string&)>& exists,
                                          std::size_t max_volumes) {
    std::vector<std::string> out{std::string(path)};
    if (max_volumes == 0) return out;
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    if (!iends_with(path, ".rar") || path.size() - name_start <= 4) return out;
    const std::string_view ext = path.substr(path.size() - 4);  // ".rar" in the case written
    const std::string_view stem = path.substr(0, path.size() - 4);

    // "name.partN.rar": the digits after the last ".part" of the stem.
    std::size_t digits = 0;
    while (digits < stem.size() && digits < 9 && is_digit(stem[stem.size() - 1 - digits])) ++digits;
    const std::string_view before_digits = stem.substr(0, stem.size() - digits);
    // The suffix test guarantees at least five characters, so the subtraction cannot wrap; the
    // comparison keeps ".part" inside the file name. A run of ten or more digits leaves a digit
    // before the nine counted, so it fails here.
    if (digits > 0 && iends_with(before_digits, ".part") && before_digits.size() - 5 >= name_start) {
        const std::string_view prefix = before_digits;  // up to and with ".part"
        std::uint64_t given = 0;
        for (char c : stem.substr(stem.size() - digits)) given = given * 10 + static_cast<std::uint64_t>(c - '0');
        // Pads to the width of the given number: "x.part03.rar" leads to "x.part01.rar", while
        // "x.part9.rar" is followed by "x.part10.rar".
        auto name_of = [&](std::uint64_t n) { return fmt::format("{}{:0{}}{}", prefix, n, digits, ext); };
        std::uint64_t first = exists(name_of(1)) ? 1 : given;
        out.clear();
        out.push_back(first == given ? std::string(path) : name_of(first));
        for (std::uint64_t n = first + 1; out.size() < max_volumes; ++n) {
            std::string next = name_of(n);
            // The given path counts as present without asking `exists`; any other gap ends the
            // set.
            if (next != path && !exists(next)) break;
            out.push_back(std::move(next));
        }
        return out;
    }

    // "name.rar", "name.r00" ... "name.r99", "name.s00" ... up to "name.z99".
    const bool upper = ext[1] == 'R';
    for (char letter = 'r'; letter <= 'z' && out.size() < max_volumes; ++letter) {
        for (int i = 0; i < 100 && out.size() < max_volumes; ++i) {
            std::string next = fmt::format("{}.{}{:02}", stem, upper ? static_cast<char>(letter - 32) : letter, i);
            if (!exists(next)) return out;
            out.push_back(std::move(next));
        }
    }
    return out;
}

std::expected<VolumeSet, std::string> VolumeSet::open(const std::string& path) {
    auto paths = rar_volume_names(path, [](const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    });
    return open_paths(paths);
}

std::expected<VolumeSet, std::string> VolumeSet::open_paths(const std::vector<std::string>& paths) {
    VolumeSet set;
    for (const auto& p : paths) {
        base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st;
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            if (set.paths_.empty()) return std::unexpected(base::last_os_error_text());
            break;  // the set ends before a volume that went away
        }
        set.paths_.push_back(p);
        // Taken before total_ grows: sizes 100 and 50 give starts 0 and 100, total 150.
        set.starts_.push_back(set.total_);
        set.sizes_.push_back(static_cast<std::uint64_t>(st.st_size));
        set.total_ += static_cast<std::uint64_t>(st.st_size);
        if (set.paths_.size() == 1) {
            set.open_index_ = 0;
            set.open_fd_ = std::move(fd);
        }
    }
    return set;
}

std::expected<std::size_t, std::string> VolumeSet::read_at(std::uint64_t offset, char* buf, std::size_t len) {
    if (offset >= total_ || len == 0) return 0;
    // The volume holding the offset.
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    // The last start not above the offset: with starts 0 and 100, offset 99 gives volume 0 and
    // offset 100 volume 1. Empty volumes share their start with the next one and are passed over.
    const std::size_t index = static_cast<std::size_t>(it - starts_.begin()) - 1;
    if (index != open_index_) {
        open_fd_.reset(::open(paths_[index].c_str(), O_RDONLY | O_CLOEXEC));
        open_index_ = index;
        if (!open_fd_) {
            // Forgets the index so that the next read tries to open the volume again.
            open_index_ = static_cast<std::size_t>(-1);
            return std::unexpected(fmt::format("{}: {}", paths_[index], base::last_os_error_text()));
        }
    }
    const std::uint64_t in_volume = offset - starts_[index];
    // A read stops at its volume's end, so a short count is not the end of the stream; callers go
    // on from the new offset.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, sizes_[index] - in_volume));
    for (;;) {
        ssize_t n = ::pread(open_fd_.get(), buf, want, static_cast<off_t>(in_volume));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(base::last_os_error_text());
        // `want` is at least 1 here, so zero bytes means the file ends before its recorded size.
        if (n == 0) return std::unexpected(fmt::format("{} became shorter while it was read", paths_[index]));
        return static_cast<std::size_t>(n);
    }
}

}  // namespace zorvik::rarvane
