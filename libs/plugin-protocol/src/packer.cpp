/*
 * Walks local files for packing, passes chunks of data through stream channels, and opens, creates
 * and publishes the local files that downloads are written to. walk_pack_source hands each folder
 * and file to a writer, while PackProgress limits how often this is reported. ReadStreamTable
 * keeps the receiving end of a stream under an id, and pump_chunks feeds the sending end.
 * create_batch_target sets `unnamed`, which must reach close_local_target unchanged, since it
 * decides how the file gets its name.
 */
#include "zorvik/plugin_protocol/packer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/dirents.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::plugin_protocol {

// Slashes at both ends are cut, so "/a/b/" becomes "a/b". A "." or ".." is refused only as a whole
// component: "a/../b" fails, "a..b" passes.
PluginResult<std::string> check_archive_name(std::string_view name) {
    std::size_t begin = name.find_first_not_of('/');
    if (begin == std::string_view::npos) {
        return std::unexpected(PluginError::other("pack entry has an empty archive name"));
    }
    std::size_t end = name.find_last_not_of('/');
    std::string_view trimmed = name.substr(begin, end - begin + 1);
    if (trimmed.find('\0') != std::string_view::npos) {
        return std::unexpected(PluginError::other("pack entry archive name contains a NUL byte"));
    }
    std::size_t at = 0;
    // The last component sets `at` to one past the size, which ends the loop.
    while (at <= trimmed.size()) {
        std::size_t slash = trimmed.find('/', at);
        if (slash == std::string_view::npos) slash = trimmed.size();
        std::string_view part = trimmed.substr(at, slash - at);
        if (part == "." || part == "..") {
            return std::unexpected(PluginError::other(
                fmt::format("pack entry archive name has a \"{}\" component: {}", part, base::display_lossy(trimmed))));
        }
        at = slash + 1;
    }
    return std::string(trimmed);
}

PackProgress::PackProgress(Callback callback, Clock clock) : callback_(std::move(callback)), clock_(std::move(clock)) {
    // Tests the member, as the parameter has been moved from by now.
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// The count grows even when no report goes out, so the next report carries the full number. The
// first tick reports at once, later ones only after kInterval.
void PackProgress::tick(const std::string& item_name) {
    ++count_;
    if (!callback_) return;
    auto now = clock_();
    if (last_report_ && (now < *last_report_ || now - *last_report_ < kInterval)) return;
    last_report_ = now;
    callback_(count_, item_name);
}

PackProgress make_pack_progress(const ProgressSink& sink, bool wanted) {
    if (!wanted) return PackProgress();
    return PackProgress([sink](std::uint64_t n, const std::string& name) { sink.send(n, name); });
}

namespace {

PluginResult<std::vector<std::string>> sorted_children(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(PluginError::last_os_error());
    std::vector<std::string> names;
    char block[32 * 1024];
    const auto end = base::for_each_dirent(fd.get(), block, [&](const char* name, std::size_t len, unsigned char) {
        names.emplace_back(name, len);
        return true;
    });
    if (end == base::DirentsEnd::Failed) return std::unexpected(PluginError::last_os_error());
    // Directory order depends on the file system; sorting by name gives the writer the same order
    // each time.
    std::stable_sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Goes depth first, and a folder reaches the writer before its children. The first error ends the
// walk. Progress counts files, not folders.
PluginResult<void> walk_pack_source(const std::string& local_path, const std::string& archive_name,
                                    PackProgress& progress, const PackWriter& writer) {
    struct stat st{};
    if (::lstat(local_path.c_str(), &st) != 0) return std::unexpected(PluginError::last_os_error());
    // lstat looks at the link itself, so links are left out and cannot lead the walk in circles.
    if (S_ISLNK(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) {
        ZORVIK_TRY(writer(PackItem{PackItem::Dir{archive_name, st}}));
        ZORVIK_TRY_ASSIGN(auto children, sorted_children(local_path));
        // The local path keeps the child's name as read, which is needed to open it; only the
        // archive name takes the display form.
        for (const auto& child : children) {
            ZORVIK_TRY(walk_pack_source(base::path_join(local_path, child),
                                        archive_name + "/" + base::display_lossy(child), progress, writer));
        }
        return {};
    }
    ZORVIK_TRY(writer(PackItem{PackItem::File{archive_name, local_path, st}}));
    progress.tick(archive_name);
    return {};
}

// Stops at the end of the data, after sending on a read error, or when a send fails. The end
// itself is not sent as a message.
void pump_chunks(const ChunkReader& reader, StreamSender& sender) {
    std::string buf(kStreamChunkSize, '\0');
    for (;;) {
        auto n = reader(buf.data(), buf.size());
        if (!n) {
            (void)sender.send(std::unexpected(n.error()));
            return;
        }
        if (*n == 0) return;
        if (!sender.send(StreamMessage(std::string(buf.data(), *n)))) return;
    }
}

// The table keeps the receiver and the caller gets the sender. Ids count up, so the id of a closed
// stream is not handed to a later one.
std::pair<std::uint64_t, StreamSender> ReadStreamTable::register_stream() {
    auto [tx, rx] = base::make_channel<StreamMessage>(kStreamChannelCapacity);
    std::uint64_t id = next_id_++;
    streams_.insert_or_assign(id, std::move(rx));
    return {id, std::move(tx)};
}

// The pointer must not be used after close has erased the stream.
StreamReceiver* ReadStreamTable::find(std::uint64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

bool ReadStreamTable::close(std::uint64_t id) { return streams_.erase(id) > 0; }

// Offset 0 starts the file over. Any other offset keeps the bytes already there: with 4096,
// writing begins at byte 4096 and nothing is cut.
PluginResult<base::UniqueFd> open_local_target(const std::string& path, std::uint64_t offset, bool create) {
    // No O_TRUNC: on ext4 a truncate (even of an empty file, as the host's
    // fresh temporaries are) makes the close wait for the file's data to be
    // written out. Only a file that holds bytes is cut.
    int flags = O_WRONLY | O_CLOEXEC | (create ? O_CREAT : 0);
    base::UniqueFd fd(::open(path.c_str(), flags, 0666));
    if (!fd) return std::unexpected(PluginError::last_os_error());
    if (offset == 0) {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(PluginError::last_os_error());
        if (st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0) return std::unexpected(PluginError::last_os_error());
    }
    if (offset > 0) {
        // Tested before the cast, since off_t cannot hold a larger value. No system call has
        // failed in that case, so the error is set to EINVAL by hand.
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
            ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
            int err = offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ? EINVAL : errno;
            return std::unexpected(PluginError::from_errno(err));
        }
    }
    return fd;
}

// An unnamed file is tried only for a target that must not be replaced, because linkat refuses a
// name that exists. It is opened in the target's own folder, as a link cannot cross file systems.
PluginResult<base::UniqueFd> create_batch_target(const DownloadItem& item, bool& unnamed) {
    unnamed = false;
    const auto mode = static_cast<mode_t>(item.mode & 0777);
    if (!item.publish_as.empty() && !item.replace) {
        std::string folder = base::path_parent(item.publish_as);
        base::UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
        if (fd) {
            unnamed = true;
            return fd;
        }
        // A file system without unnamed files: a named one, renamed at the close.
    }
    // O_EXCL refuses a name that exists, even a link, so after success the file is the caller's
    // own and may be removed on failure.
    base::UniqueFd fd(::open(item.local_destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(PluginError::last_os_error());
    return fd;
}

namespace {

// Gives an unnamed file its name; EEXIST when anything is there.
std::expected<void, int> link_unnamed(int fd, const std::string& name) {
    // Without the right to link by descriptor, through its /proc name.
    static std::atomic<bool> by_descriptor{true};
    if (by_descriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return {};
        // Other errors, such as EEXIST, concern the target itself, and a second way of linking
        // would not help.
        if (errno != ENOENT && errno != EPERM) return std::unexpected(errno);
    }
    const std::string proc = fmt::format("/proc/self/fd/{}", fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return std::unexpected(errno);
    // Cleared only once the /proc way has worked, because ENOENT can also mean a missing target
    // folder. Later calls then skip the first attempt.
    by_descriptor.store(false, std::memory_order_relaxed);
    return {};
}

PluginError publish_error(int err, const DownloadItem& item) {
    if (err == EEXIST && !item.replace)
        return PluginError{PluginErrorKind::AlreadyExists, "target already exists: " + item.publish_as};
    return PluginError::from_errno(err);
}

}  // namespace

// `made` may be null for a plain target, which is then just closed, but must be set when `unnamed`
// is true.
PluginResult<void> close_local_target(base::UniqueFd& fd, const DownloadItem* made, bool unnamed) {
    if (made && made->mtime_secs) {
        // The access time is left alone. This comes after the last write, which would otherwise
        // change the modification time again.
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {static_cast<time_t>(*made->mtime_secs), static_cast<long>(made->mtime_nanos)}};
        if (::futimens(fd.get(), times) != 0) return std::unexpected(PluginError::last_os_error());
    }
    // The link has to come before the close, since an unnamed file is gone once its last
    // descriptor closes.
    if (unnamed) {
        // Whole: it gets its name, and loses it again when the close fails.
        if (auto linked = link_unnamed(fd.get(), made->publish_as); !linked)
            return std::unexpected(publish_error(linked.error(), *made));
        if (const int err = fd.close(); err != 0) {
            ::unlink(made->publish_as.c_str());
            return std::unexpected(PluginError::from_errno(err));
        }
        return {};
    }
    // Closed before the rename, so that a write error reported only now keeps the file from being
    // published.
    if (const int err = fd.close(); err != 0) return std::unexpected(PluginError::from_errno(err));
    // Without publish_as the file stays under local_destination.
    if (!made || made->publish_as.empty()) return {};
    if (auto published = base::publish_temp(made->local_destination, made->publish_as, made->replace); !published)
        return std::unexpected(publish_error(published.error(), *made));
    return {};
}

}  // namespace zorvik::plugin_protocol
