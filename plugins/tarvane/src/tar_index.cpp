#include "tar_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::tarvane {

namespace pp = plugin_protocol;

TarCompression tar_detect_compression(std::string_view path) {
    std::string lower(path);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto ends = [&](std::string_view suffix) {
        return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends(".tar.gz") || ends(".tgz")) return TarCompression::Gzip;
    if (ends(".tar.bz2")) return TarCompression::Bzip2;
    if (ends(".tar.xz")) return TarCompression::Xz;
    if (ends(".tar.zst")) return TarCompression::Zstd;
    return TarCompression::None;
}

std::string tar_entry_key(const TarEntry& entry) {
    return pp::resolve_vfs_path(base::is_valid_utf8(entry.path) ? entry.path : base::display_lossy(entry.path));
}

std::expected<std::unique_ptr<TarPass>, std::string> open_tar_pass(const std::string& path, TarCompression compression,
                                                                   bool seek) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(base::last_os_error_text());
    return open_tar_pass(std::move(fd), compression, seek);
}

std::expected<std::unique_ptr<TarPass>, std::string> open_tar_pass(base::UniqueFd fd, TarCompression compression,
                                                                   bool seek) {
    auto pass = std::make_unique<TarPass>();
    pass->fd = std::move(fd);
    bool plain = compression == TarCompression::None;
    pass->file = std::make_unique<FdReader>(pass->fd.get(), seek && plain);
    auto stream = open_tar_decoder(compression, codec::borrow(*pass->file));
    if (!stream) return std::unexpected(fmt::format("cannot create decoder: {}", stream.error().text));
    // Decompression runs a few buffers ahead of the tar reader, on a thread of its own.
    pass->stream = plain ? std::move(*stream) : codec::read_ahead(std::move(*stream));
    // The reader keeps no buffer of its own over the read-ahead: headers are
    // copied out, skipped data is never touched.
    pass->reader = std::make_unique<TarReader>(*pass->stream, plain ? 16 * 1024 : 512);
    return pass;
}

TarIndex tar_build_index(const std::string& path, TarCompression compression) {
    TarIndex index;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return index;  // nothing there: an empty archive

    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        index.open_error = fmt::format("cannot open {}: {}", path, base::last_os_error_text());
        return index;
    }
    auto pass = open_tar_pass(std::move(fd), compression, /*seek=*/true);
    if (!pass) {
        index.open_error = pass.error();
        return index;
    }
    bool plain = compression == TarCompression::None;
    for (std::uint64_t n = 0;; ++n) {
        auto next = (*pass)->reader->next();
        if (!next) {
            index.open_error = fmt::format("error reading header: {}", next.error());
            return index;
        }
        if (!*next) break;
        const TarEntry& e = **next;
        if (e.is_global_pax()) continue;  // numbered, never listed
        std::string key = tar_entry_key(e);
        if (key == "/") continue;

        TarIndexEntry rec;
        if (e.mtime && *e.mtime >= 0) rec.mtime = static_cast<std::uint64_t>(*e.mtime);
        rec.size = e.size;
        rec.entry_number = n;
        rec.is_dir = e.is_dir();
        rec.is_symlink = e.is_symlink();
        rec.mode = (e.mode ? *e.mode : (rec.is_dir ? 0755u : 0644u)) & 0777u;
        if (e.sparse) index.has_sparse = true;
        if (plain && !e.sparse) rec.data_offset = e.data_offset;
        rec.data_entry = n;
        rec.data_key = key;
        if (e.is_hard_link()) {
            // A hard link serves the data of the entry it names, as extracted.
            auto target = index.entries.find(pp::resolve_vfs_path(base::display_lossy(e.link)));
            if (target != index.entries.end() && !target->second.is_dir && !target->second.is_symlink) {
                rec.size = target->second.size;
                rec.data_offset = target->second.data_offset;
                rec.data_entry = target->second.data_entry;
                rec.data_key = target->second.data_key;
            }
        }
        std::string parent = pp::vfs_parent(key);
        bool known = index.entries.contains(key) || index.dirs.contains(key);
        if (!known) index.children[parent].push_back(key);
        if (rec.is_dir) index.dirs.insert(key);
        index.entries.insert_or_assign(key, std::move(rec));
        while (parent != "/" && !index.dirs.contains(parent)) {
            std::string up = pp::vfs_parent(parent);
            if (!index.entries.contains(parent)) index.children[up].push_back(parent);
            index.dirs.insert(parent);
            parent = std::move(up);
        }
    }
    return index;
}

}  // namespace zorvik::tarvane
