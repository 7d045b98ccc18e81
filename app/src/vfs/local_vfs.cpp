#include "vfs/local_vfs.hpp"

#include <exception>
#include <new>

#include "vfs/local_ops.hpp"

namespace zorvik::vfs {

using plugin_host::Capabilities;
using plugin_host::VfsErrorKind;

namespace {

// A routine that cannot run to its end (out of memory, an unexpected
// exception) answers Join, as a failed blocking task would.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return std::unexpected(VfsError(VfsErrorKind::Join, "out of memory"));
    } catch (const std::exception& e) {
        return std::unexpected(VfsError(VfsErrorKind::Join, e.what()));
    } catch (...) {
        return std::unexpected(VfsError(VfsErrorKind::Join, "unknown failure"));
    }
}

}  // namespace

std::shared_ptr<LocalVfs> LocalVfs::shared() {
    static const auto instance = std::make_shared<LocalVfs>();
    return instance;
}

Capabilities LocalVfs::capabilities() const {
    Capabilities c;
    c.can_write = true;
    c.can_trash = true;
    c.unix_perms = true;
    c.can_mkdir = true;
    c.can_write_chunk = true;
    c.locked = false;
    c.can_read_range = true;
    c.can_read_stream = false;
    c.can_local_transfer = false;
    c.can_stat_tree = true;
    c.can_add_local = false;
    return c;
}

VfsResult<std::vector<VfsEntry>> LocalVfs::list(const std::string& path) {
    return guarded([&] { return local_list(path); });
}
VfsResult<void> LocalVfs::mkdir(const std::string& path) {
    return guarded([&] { return local_mkdir(path); });
}
VfsResult<void> LocalVfs::rename(const std::string& from, const std::string& to) {
    return guarded([&] { return local_rename(from, to, RenameMode::NoReplace); });
}
VfsResult<void> LocalVfs::remove(const std::string& path, bool recursive) {
    return guarded([&] { return local_remove(path, recursive); });
}
VfsResult<void> LocalVfs::trash(const std::string& path) {
    return guarded([&] { return local_trash(path); });
}
VfsResult<std::string> LocalVfs::read(const std::string& path, std::uint64_t cap) {
    return guarded([&] { return local_read(path, cap); });
}
VfsResult<void> LocalVfs::write(const std::string& path, std::string data) {
    return guarded([&] { return local_write(path, data); });
}
VfsResult<std::string> LocalVfs::read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    return guarded([&] { return local_read_range(path, offset, length); });
}
VfsResult<void> LocalVfs::write_chunk(const std::string& path, std::uint64_t offset, std::string data) {
    return guarded([&] { return local_write_chunk(path, offset, data); });
}
VfsResult<VfsEntry> LocalVfs::stat(const std::string& path) {
    return guarded([&] { return local_stat(path); });
}
VfsResult<TreeStats> LocalVfs::stat_tree(const std::string& path) {
    return guarded([&] { return local_stat_tree(path); });
}
VfsResult<void> LocalVfs::set_perms(const std::string& path, std::uint32_t mode) {
    return guarded([&] { return local_set_perms(path, mode); });
}

}  // namespace zorvik::vfs
