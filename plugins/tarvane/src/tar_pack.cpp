/*
 * Packs local files and folders into a new tar archive that appears under its final name only when
 * complete. tar_pack writes through a chain, TarWriter into the encoder into FdWriter, whose
 * descriptor belongs to a TempFile in the destination's folder. The walk over each source hands
 * its items to write_tar_item, which turns each into a header and, for regular files, data. The
 * layers must be finished from the outside in, tar then encoder, before persist syncs, closes and
 * renames the file. An error on the way returns early, and TempFile's destructor then deletes the
 * partial archive.
 */
#include "tar_pack.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "tar_codec.hpp"
#include "tar_index.hpp"
#include "tar_writer.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::tarvane {

namespace pp = plugin_protocol;

namespace {

constexpr int kMaxTempTries = 65536;
constexpr std::string_view kTempStart = ".tmp";
constexpr std::string_view kTempEnd = ".tarvane";
// Six characters out of 62 give about 56.8 billion names, so a clash is rare, and create simply
// retries on one.
constexpr std::size_t kTempRandom = 6;

pp::PluginError other(std::string text) { return pp::PluginError::other(std::move(text)); }

// The result needs to be unlikely to repeat, not secret, because O_EXCL in create catches a clash.
// If getrandom fails or falls short, the bytes come from the process id and a counter that differs
// on each call.
std::string random_suffix() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char raw[kTempRandom];
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        static unsigned long counter = 0;
        unsigned long v = static_cast<unsigned long>(::getpid()) * 2654435761u + ++counter * 40503u;
        for (auto& b : raw) {
            b = static_cast<unsigned char>(v);
            v = v * 6364136223846793005ull + 1442695040888963407ull;
        }
    }
    std::string out;
    // The remainder picks the character: byte 62 gives 'A' again, byte 255 gives index 7, 'H'.
    for (unsigned char b : raw) out.push_back(kChars[b % 62]);
    return out;
}

// The temporary file beside the destination; removed when dropped unless kept.
class TempFile {
public:
    static pp::PluginResult<TempFile> create(const std::string& destination) {
        std::string dir = base::path_parent(destination);
        if (dir.empty()) dir = ".";
        for (int i = 0; i < kMaxTempTries; ++i) {
            // For out.tar.gz this gives a name like .tmpAb3dE9~out.tar.gz.tarvane. It lies in the
            // destination's own folder because a rename cannot cross file systems.
            std::string path =
                base::path_join(dir, fmt::format("{}{}~{}{}", kTempStart, random_suffix(),
                                                 base::path_file_name(destination).value_or(std::string()), kTempEnd));
            // O_EXCL makes the creation itself the test for a free name. Mode 0600 stays with the
            // file through the rename, as nothing here changes it.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) return TempFile(path, base::UniqueFd(fd));
            // Only a taken name is worth another try; an error such as a missing folder would
            // repeat each time.
            if (errno != EEXIST)
                return std::unexpected(other(fmt::format("{} at path {}", base::last_os_error_text(), path)));
        }
        return std::unexpected(other(fmt::format("too many temporary files exist at path {}", dir)));
    }
    // The source is marked as kept, so that its destructor does not unlink the file the new object
    // now owns.
    TempFile(TempFile&& o) noexcept
        : path_(std::move(o.path_)), fd_(std::move(o.fd_)), keep_(std::exchange(o.keep_, true)) {}
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        fd_.reset();
        if (!keep_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

    // Moves the finished file to `destination`, never over a file that
    // appeared there in the meantime.
    pp::PluginResult<void> persist(const std::string& destination) {
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an incomplete file.
        if (::fsync(fd_.get()) != 0)
            return std::unexpected(other(fmt::format("persist: {}", base::last_os_error_text())));
        // Closing can still report a delayed write error, so its result is checked before the file
        // gets its final name.
        if (fd_.close() != 0) {
            return std::unexpected(other(fmt::format("persist: {}", base::last_os_error_text())));
        }
        int rc = rename_no_replace(path_, destination);
        if (rc != 0) {
            // rename_no_replace returns the error code, while last_os_error_text takes no
            // argument, so the code goes back into errno.
            errno = rc;
            if (rc == EEXIST) {
                return std::unexpected(pp::PluginError{pp::PluginErrorKind::AlreadyExists,
                                                       fmt::format("archive already exists: {}", destination)});
            }
            return std::unexpected(other(fmt::format("persist: {}", base::last_os_error_text())));
        }
        // Set only after the rename succeeded; on the earlier returns the destructor still removes
        // the temporary file.
        keep_ = true;
        std::string dir = base::path_parent(destination);
        base::UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Syncing the folder makes the new name itself durable. It is a best effort: the archive
        // is already in place, so a failure here is not reported.
        if (dfd) ::fsync(dfd.get());
        return {};
    }

private:
    TempFile(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::string path_;
    base::UniqueFd fd_;
    bool keep_ = false;
};

// Times before 1970 become 0, so -5 is stored as 0.
std::int64_t dir_mtime(const struct stat& st) { return st.st_mtime < 0 ? 0 : static_cast<std::int64_t>(st.st_mtime); }

}  // namespace

// Returns 0 or an errno value, never -1. EEXIST means that `to` was already there and has been
// left untouched.
int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two codes mean that the flag or the call is not supported; any other error, EEXIST
    // included, is the real answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link is just as exclusive.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

// Writes one item of the walk. Folders get a fixed mode of 0755 and a trailing slash; sockets are
// skipped with success, as tar has no type for them.
pp::PluginResult<void> write_tar_item(TarWriter& writer, const pp::PackItem& item) {
    if (const auto* dir = std::get_if<pp::PackItem::Dir>(&item.value)) {
        TarHeaderFields f;
        f.name = dir->archive_name + "/";
        f.type = '5';
        f.mode = 0755;
        f.mtime = dir_mtime(dir->status);
        if (auto r = writer.write_header(f); !r) return std::unexpected(other(r.error()));
        return {};
    }
    const auto& file = std::get<pp::PackItem::File>(item.value);
    const struct stat& st = file.status;
    TarHeaderFields f;
    f.name = file.archive_name;
    f.mode = st.st_mode;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
    f.mtime = st.st_mtime;
    if (S_ISSOCK(st.st_mode)) return {};
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        // Stored as a header only: opening or reading them could block for ever.
        f.type = S_ISFIFO(st.st_mode) ? '6' : S_ISCHR(st.st_mode) ? '3' : '4';
        f.dev_major = S_ISFIFO(st.st_mode) ? 0 : major(st.st_rdev);
        f.dev_minor = S_ISFIFO(st.st_mode) ? 0 : minor(st.st_rdev);
        if (auto r = writer.write_header(f); !r) return std::unexpected(other(r.error()));
        return {};
    }
    // O_NONBLOCK keeps a file swapped for a FIFO since the walk from blocking the open.
    base::UniqueFd fd(::open(file.local_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(other(fmt::format("{}: {}", file.local_path, base::last_os_error_text())));
    struct stat now;
    if (::fstat(fd.get(), &now) != 0)
        return std::unexpected(other(fmt::format("{}: {}", file.local_path, base::last_os_error_text())));
    // The type is checked again on the open descriptor, since the path may have changed after the
    // walk. Only the type is taken from `now`.
    if (!S_ISREG(now.st_mode)) return std::unexpected(other(fmt::format("{}: not a regular file", file.local_path)));
    f.type = '0';
    // The size comes from the walk and fixes how much data must follow. A file seen at 100 bytes
    // that has grown to 150 is stored as its first 100; one cut to 60 fails with 40 bytes left.
    f.size = static_cast<std::uint64_t>(st.st_size);
    if (auto r = writer.write_header(f); !r) return std::unexpected(other(r.error()));
    std::string buf(pp::kStreamChunkSize, '\0');
    std::uint64_t left = f.size;
    while (left > 0) {
        ssize_t got = ::read(fd.get(), buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(other(fmt::format("{}: {}", file.local_path, base::last_os_error_text())));
        }
        if (got == 0) {
            // The header promised more bytes than the file now has.
            return std::unexpected(other(fmt::format("{}: file shrank while it was packed", file.local_path)));
        }
        if (auto r = writer.write_data(buf.data(), static_cast<std::size_t>(got)); !r)
            return std::unexpected(other(r.error()));
        left -= static_cast<std::uint64_t>(got);
    }
    if (auto r = writer.end_data(); !r) return std::unexpected(other(r.error()));
    return {};
}

pp::PluginResult<void> tar_pack(const pp::Op::Pack& request, const pp::ProgressSink& sink) {
    struct stat st;
    // An early answer before any work is done. The binding check is the rename in persist, which
    // also refuses a dangling symbolic link that stat reports as absent.
    if (::stat(request.destination.c_str(), &st) == 0) {
        return std::unexpected(pp::PluginError{pp::PluginErrorKind::AlreadyExists,
                                               fmt::format("archive already exists: {}", request.destination)});
    }
    if (request.entries.empty()) return std::unexpected(other("nothing to pack"));
    if (!request.password.empty()) return pp::not_supported("tar archives do not support encryption");
    // Taken from the destination, because the temporary name ends in .tarvane and would give no
    // compression.
    TarCompression compression = tar_detect_compression(request.destination);

    // Runs before create, so this call's own temporary file cannot be among the candidates.
    remove_stale_pack_temporaries(request.destination);
    ZORVIK_TRY_ASSIGN(auto temp, TempFile::create(request.destination));
    FdWriter file(temp.fd());
    auto encoder = open_tar_encoder(compression, encoder_settings(compression, request.level), file);
    if (!encoder) return std::unexpected(other(encoder.error().text));
    TarWriter tar(**encoder);
    // The archive being written may lie inside a folder being packed: it is
    // left out rather than copied into itself half-written.
    struct stat self;
    if (::fstat(temp.fd(), &self) != 0) return std::unexpected(pp::PluginError::last_os_error());
    auto writer = [&](const pp::PackItem& item) -> pp::PluginResult<void> {
        if (const auto* file = std::get_if<pp::PackItem::File>(&item.value)) {
            // Device and inode together identify the file whatever path the walk reached it by.
            if (file->status.st_dev == self.st_dev && file->status.st_ino == self.st_ino) return {};
        }
        return write_tar_item(tar, item);
    };
    pp::PackProgress progress = pp::make_pack_progress(sink, request.progress);
    for (const auto& entry : request.entries) {
        ZORVIK_TRY(pp::walk_pack_source(entry.local_path, entry.archive_name, progress, writer));
    }
    // Whatever the tar writer still emits has to pass through the encoder, so the encoder is
    // finished second.
    if (auto r = tar.finish(); !r) return std::unexpected(other(r.error()));
    if (auto r = (*encoder)->finish(); !r) return std::unexpected(other(r.error().text));
    return temp.persist(request.destination);
}

// Looks in the folder where create puts its files, with the same "." fallback. The name pattern
// built there and the one is_temp_name_for accepts must change together.
void remove_stale_pack_temporaries(const std::string& archive_path, std::chrono::seconds min_age) {
    std::string dir = base::path_parent(archive_path);
    if (dir.empty()) dir = ".";
    const std::string base = base::path_file_name(archive_path).value_or(std::string());
    if (base.empty()) return;
    base::remove_stale_own_files(
        dir, [&](std::string_view name) { return base::is_temp_name_for(name, base, kTempEnd); }, min_age);
}

}  // namespace zorvik::tarvane
