/*
 * Builds or changes a zip archive through libzip and puts the result in place with one rename.
 * ArchiveWriter::open gives libzip a source whose callback reads the old archive and writes the
 * new one, by way of a gathering buffer, into a temporary file in the target's folder. The add and
 * set calls only record changes; commit() closes the archive, and it is then that libzip pulls in
 * the local files, compresses and writes. The sources point into objects the writer owns, so these
 * must outlive the libzip handle. Failures are kept beside libzip's error so that commit() can
 * report the more exact one.
 */
#include "archive_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "lazy_library.hpp"
#include "zip_error.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/base/os_error.hpp"

namespace zorvik::zipvane {

namespace pp = plugin_protocol;

namespace {

// The folder part of a path, in a form that can be opened: "x.zip" gives ".", "/x.zip" gives "/",
// and "/a/x.zip" gives "/a".
std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Writes the whole range or fails with errno set. The kernel may take fewer bytes than asked, so
// pointer, length and offset move on together; the descriptor's own position is neither used nor
// changed.
bool pwrite_all(int fd, const void* data, std::size_t len, std::uint64_t offset) {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// libzip writes an archive in many small pieces (a header, a few bytes of
// data, the next header), asks for the position after each, and goes back
// to each entry's header to fill in its sizes and CRC: the pieces are
// gathered here, a header written again while it is still gathered is
// changed in place, and the whole is written at its offset in large blocks.
class WriteBuffer {
public:
    static constexpr std::size_t kSize = 1024uz * 1024;

    // Puts the bytes at pos_ and moves it on. For example, with 130 bytes gathered from offset 0,
    // a seek to 14 and a write of 12 bytes changes bytes 14 to 25 in the buffer; pos_ becomes 26,
    // while end_ stays 130.
    bool write(int fd, const void* data, std::size_t len) {
        // The gathered bytes span [start_, start_ + buf_.size()); a write
        // that does not start inside them, or would make them too many,
        // sends them first.
        const bool inside = pos_ >= start_ && pos_ <= start_ + buf_.size();
        // A write that starts exactly at the end of the gathered bytes counts as inside, which is
        // the usual case of one piece following another.
        if (!inside || (pos_ - start_) + len > kSize) {
            if (!flush(fd)) return false;
            start_ = pos_;
        }
        if (len >= kSize) {
            if (!pwrite_all(fd, data, len, pos_)) return false;
            pos_ += len;
            start_ = pos_;
            end_ = std::max(end_, pos_);
            return true;
        }
        const auto at = static_cast<std::size_t>(pos_ - start_);
        const auto* p = static_cast<const char*>(data);
        // The part that falls on bytes already gathered replaces them and the rest is appended.
        // With 100 bytes gathered, 30 bytes written at 90 replace 10 and add 20.
        const std::size_t over = std::min(len, buf_.size() - at);
        std::copy(p, p + over, buf_.begin() + static_cast<std::ptrdiff_t>(at));
        buf_.insert(buf_.end(), p + over, p + len);
        pos_ += len;
        // A high-water mark: going back to patch a header must not shrink the size that seeks are
        // measured against.
        end_ = std::max(end_, pos_);
        return true;
    }
    // Sends the gathered bytes to their offset and leaves pos_ alone. start_ moves past them, so a
    // write that carries on from there still counts as inside the now empty buffer. After a
    // failure the bytes stay gathered.
    bool flush(int fd) {
        if (buf_.empty()) return true;
        if (!pwrite_all(fd, buf_.data(), buf_.size(), start_)) return false;
        start_ += buf_.size();
        buf_.clear();
        return true;
    }
    // Moves the write position; nothing is written yet.
    void seek(std::uint64_t pos) { pos_ = pos; }
    std::uint64_t position() const { return pos_; }
    std::uint64_t size() const { return end_; }
    void reset() {
        buf_.clear();
        start_ = pos_ = end_ = 0;
    }

private:
    std::vector<char> buf_;
    std::uint64_t start_ = 0;  // where buf_ goes
    std::uint64_t pos_ = 0;    // where the next write goes
    std::uint64_t end_ = 0;    // the end of what was written
};

// Like pwrite_all, but at the descriptor's own position, which suits the end record and comment
// that write_empty() writes one after the other.
bool write_all(int fd, const void* data, std::size_t len) {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The libzip source behind the archive: reads the old archive (when there
// is one) and writes the new one into the temporary file.
struct OutputFile {
    // Once open() has followed a symbolic link, this is the file behind it. The temporary file is
    // made in its folder.
    std::string target;  // the file that gets replaced
    CommitMode mode = CommitMode::Replace;
    base::UniqueFd old_fd;
    // Filled only when old_fd is set.
    struct stat old_st {};
    // The source keeps its own read position, since pread() leaves the descriptor's untouched.
    std::uint64_t read_pos = 0;
    base::UniqueFd tmp_fd;
    WriteBuffer pending;  // what libzip wrote and tmp_fd does not hold yet
    std::string tmp_path;
    std::string comment;  // for an archive left with no entries
    bool committed = false;
    // Called with the complete temporary file, before it takes the target's name; an error from it
    // abandons the new archive.
    std::function<PluginResult<void>(int fd)> finish;
    std::optional<PluginError> failure;  // the first failure, with our own text
    zip_error_t error;

    // Calls into libzip, so load_libzip() must have succeeded before an OutputFile is made.
    OutputFile() { libzip().zip_error_init(&error); }
    ~OutputFile() {
        // Removes what a writer dropped without a successful commit left in the folder.
        discard_temp();
        libzip().zip_error_fini(&error);
    }

    // May be called repeatedly: an empty tmp_path means there is nothing to unlink. commit_write()
    // clears the path after its rename for the same reason.
    void discard_temp() {
        pending.reset();
        tmp_fd.reset();
        if (!tmp_path.empty()) ::unlink(tmp_path.c_str());
        tmp_path.clear();
    }

    // Records a failure in both places: our text for commit() to return, and the code for libzip,
    // which asks for it through ZIP_SOURCE_ERROR. An earlier failure is kept, because later ones
    // tend to follow from it. The -1 lets callback code return the result directly.
    zip_int64_t fail_os(int zip_code, int err, std::string text) {
        if (!failure) failure = PluginError{pp::PluginErrorKind::Other, std::move(text)};
        libzip().zip_error_set(&error, zip_code, err);
        return -1;
    }

    zip_int64_t begin_write() {
        auto tmp = create_temp_file(target);
        if (!tmp) {
            if (!failure) failure = tmp.error();
            // libzip needs some error to be set here; the true reason is in `failure`, which
            // commit() prefers.
            libzip().zip_error_set(&error, ZIP_ER_TMPOPEN, EEXIST);
            return -1;
        }
        tmp_fd = std::move(tmp->first);
        tmp_path = tmp->second;
        // The file is new and empty, so the write position and size must start from 0 too.
        pending.reset();
        return 0;
    }

    // Turns the temporary file into the archive. The order matters: the gathered bytes go out
    // first so that `finish` sees the whole file, mode and owner are set while the file still has
    // its temporary name, and the sync comes before the rename. Every failure before the rename
    // removes the temporary file and leaves the target as it was.
    zip_int64_t commit_write() {
        if (!pending.flush(tmp_fd.get())) {
            // Saved first, because closing and unlinking in discard_temp() can change errno.
            int err = errno;
            discard_temp();
            return fail_os(ZIP_ER_WRITE, err, base::os_error_text(err));
        }
        if (finish) {
            if (auto r = finish(tmp_fd.get()); !r) {
                discard_temp();
                if (!failure) failure = r.error();
                libzip().zip_error_set(&error, ZIP_ER_WRITE, 0);
                return -1;
            }
        }
        // A replaced archive hands its mode and owner to the new file, also under ReplaceFresh,
        // where its contents are not read. A new archive is left readable and writable by its
        // owner alone.
        if (mode != CommitMode::CreateNew && old_fd) {
            ::fchmod(tmp_fd.get(), old_st.st_mode & 07777);
            if (::fchown(tmp_fd.get(), old_st.st_uid, old_st.st_gid) != 0 && old_st.st_gid != getegid()) {
                // Not allowed to give the file away: keep at least the owner.
                (void)::fchown(tmp_fd.get(), old_st.st_uid, static_cast<gid_t>(-1));
            }
        } else {
            ::fchmod(tmp_fd.get(), 0600);
        }
        if (::fsync(tmp_fd.get()) != 0) {
            int err = errno;
            discard_temp();
            return fail_os(ZIP_ER_WRITE, err, base::os_error_text(err));
        }
        tmp_fd.reset();
        int rc;
        if (mode == CommitMode::CreateNew) {
            // The check for an existing target is part of the rename itself, so a file that
            // appeared since open() is not overwritten; the call fails with EEXIST instead.
            rc = ::renameat2(AT_FDCWD, tmp_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
            if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
                // A file system without no-replace renames: link() never replaces either.
                rc = ::link(tmp_path.c_str(), target.c_str());
                // link() gives the file a second name, so the temporary one has to be taken away.
                if (rc == 0) ::unlink(tmp_path.c_str());
            }
        } else {
            rc = ::rename(tmp_path.c_str(), target.c_str());
        }
        if (rc != 0) {
            int err = errno;
            discard_temp();
            if (mode == CommitMode::CreateNew && err == EEXIST) {
                // Set without looking at an earlier failure, so that the caller gets the
                // AlreadyExists kind and can tell this case from an I/O error.
                failure = PluginError{pp::PluginErrorKind::AlreadyExists, fmt::format("archive already exists: {}", target)};
                libzip().zip_error_set(&error, ZIP_ER_RENAME, err);
                return -1;
            }
            return fail_os(ZIP_ER_RENAME, err, fmt::format("persist: {}", base::os_error_text(err)));
        }
        // The archive's data was flushed before the rename, so the old
        // archive or the whole new one is what the folder names after a
        // crash; the folder itself is not flushed.
        tmp_path.clear();
        // Tells ArchiveWriter::commit() that a file was put in place, so that it does not write an
        // empty archive over it.
        committed = true;
        return 0;
    }

    // An archive without entries: just the end record with the comment.
    zip_int64_t write_empty() {
        // Starts a temporary file of its own and ends in commit_write(), so an empty archive goes
        // through the same finish hook, mode, sync and rename as a full one.
        if (begin_write() < 0) return -1;
        // The 18 bytes after the signature stay zero except the last two: no entries, and a
        // directory of size 0 at offset 0.
        unsigned char eocd[22] = {0x50, 0x4b, 0x05, 0x06};
        // The comment's length field has 16 bits, so a longer comment is cut at 65535 bytes. It is
        // stored low byte first: a length of 300 gives 0x2C, 0x01.
        const auto len = static_cast<std::uint16_t>(std::min<std::size_t>(comment.size(), 0xFFFF));
        eocd[20] = static_cast<unsigned char>(len & 0xFF);
        eocd[21] = static_cast<unsigned char>(len >> 8);
        // Written straight to the file, past `pending`, which begin_write() left empty; the flush
        // in commit_write() then has nothing to send.
        if (!write_all(tmp_fd.get(), eocd, sizeof eocd) || !write_all(tmp_fd.get(), comment.data(), len)) {
            int err = errno;
            discard_temp();
            return fail_os(ZIP_ER_WRITE, err, base::os_error_text(err));
        }
        return commit_write();
    }

    // The single entry point through which libzip drives the source. -1 means failure, with the
    // reason in `error`; the meaning of `data` and `len` depends on the command.
    static zip_int64_t callback(void* self_ptr, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<OutputFile*>(self_ptr);
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            // libzip learns from this list that the source can seek and be written, so a command
            // handled below must be named here too. The -1 ends the list.
            return libzip().zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE,
                                                  ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
                                                  ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
                                                  ZIP_SOURCE_REMOVE, -1);
        case ZIP_SOURCE_STAT: {
            // ZIP_ER_READ with ENOENT is how libzip recognises an archive that does not exist;
            // with ZIP_CREATE in open() it then starts from an empty one. ReplaceFresh answers
            // this way even though the old file is open, so none of its entries carry over.
            if (!self->old_fd || self->mode == CommitMode::ReplaceFresh) {
                libzip().zip_error_set(&self->error, ZIP_ER_READ, ENOENT);
                return -1;
            }
            auto* st = static_cast<zip_stat_t*>(data);
            libzip().zip_stat_init(st);
            st->size = static_cast<zip_uint64_t>(self->old_st.st_size);
            st->mtime = self->old_st.st_mtime;
            st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_OPEN:
            if (!self->old_fd || self->mode == CommitMode::ReplaceFresh) {
                libzip().zip_error_set(&self->error, ZIP_ER_OPEN, ENOENT);
                return -1;
            }
            self->read_pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            while (true) {
                // A short read is passed on as it is, and 0 marks the end of the old archive.
                ssize_t n = ::pread(self->old_fd.get(), data, len, static_cast<off_t>(self->read_pos));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    libzip().zip_error_set(&self->error, ZIP_ER_READ, errno);
                    return -1;
                }
                self->read_pos += static_cast<std::uint64_t>(n);
                return n;
            }
        }
        case ZIP_SOURCE_SEEK: {
            // `data` holds an offset and a whence value; the helper turns them into an absolute
            // position and refuses one outside the old archive, using the size taken at open().
            zip_int64_t pos = libzip().zip_source_seek_compute_offset(self->read_pos, static_cast<zip_uint64_t>(self->old_st.st_size),
                                                             data, len, &self->error);
            if (pos < 0) return -1;
            self->read_pos = static_cast<std::uint64_t>(pos);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(self->read_pos);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_BEGIN_WRITE:
            return self->begin_write();
        case ZIP_SOURCE_WRITE:
            if (!self->pending.write(self->tmp_fd.get(), data, len)) {
                libzip().zip_error_set(&self->error, ZIP_ER_WRITE, errno);
                return -1;
            }
            return static_cast<zip_int64_t>(len);
        case ZIP_SOURCE_SEEK_WRITE: {
            // Measured against the buffer's position and size rather than the temporary file's,
            // because the last bytes may still be only in memory.
            zip_int64_t pos = libzip().zip_source_seek_compute_offset(self->pending.position(), self->pending.size(), data,
                                                                      len, &self->error);
            if (pos < 0) return -1;
            self->pending.seek(static_cast<std::uint64_t>(pos));
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(self->pending.position());
        case ZIP_SOURCE_COMMIT_WRITE:
            return self->commit_write();
        case ZIP_SOURCE_ROLLBACK_WRITE:
            // libzip gives up a write it has begun; the target has not been touched at this point.
            self->discard_temp();
            return 0;
        case ZIP_SOURCE_REMOVE:
            // libzip asks for removal when an archive ends up with no entries. The file is not
            // deleted but replaced by an empty archive that keeps the comment.
            return self->write_empty();
        case ZIP_SOURCE_ERROR:
            return libzip().zip_error_to_data(&self->error, data, len);
        case ZIP_SOURCE_FREE:
            // Nothing is freed: the ArchiveWriter owns this object and still reads `failure` and
            // `committed` after libzip has let go of the source.
            return 0;
        default:
            libzip().zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

// A local file streamed into one entry.
struct LocalFile {
    std::string path;
    // May be given already open; otherwise the file is opened by its path when libzip reaches the
    // entry, so many waiting entries need not hold descriptors.
    base::UniqueFd fd;
    std::uint64_t size = 0;
    std::function<void()> on_open;
    // Kept apart from libzip's error so that commit() can return the file's own errno.
    std::optional<PluginError> failure;
    zip_error_t error;

    LocalFile() { libzip().zip_error_init(&error); }
    ~LocalFile() { libzip().zip_error_fini(&error); }

    static zip_int64_t callback(void* self_ptr, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<LocalFile*>(self_ptr);
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            // No seeking is offered, so libzip reads the file as a plain stream from start to end.
            return libzip().zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            libzip().zip_stat_init(st);
            // The size given to add_local(), not measured again here.
            st->size = self->size;
            st->valid = ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_OPEN:
            if (!self->fd) {
                self->fd.reset(::open(self->path.c_str(), O_RDONLY | O_CLOEXEC));
                if (!self->fd) {
                    int err = errno;
                    self->failure = PluginError::from_errno(err);
                    libzip().zip_error_set(&self->error, ZIP_ER_OPEN, err);
                    return -1;
                }
            }
            // Runs each time libzip opens the source, just before the entry's data is read.
            if (self->on_open) self->on_open();
            return 0;
        case ZIP_SOURCE_READ:
            while (true) {
                ssize_t n = ::read(self->fd.get(), data, len);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    int err = errno;
                    self->failure = PluginError::from_errno(err);
                    libzip().zip_error_set(&self->error, ZIP_ER_READ, err);
                    return -1;
                }
                return n;
            }
        case ZIP_SOURCE_CLOSE:
            // Gives the descriptor back as soon as the entry is done. If libzip opens the source
            // again, the file is reopened by path, from its start.
            self->fd.reset();
            return 0;
        case ZIP_SOURCE_ERROR:
            return libzip().zip_error_to_data(&self->error, data, len);
        case ZIP_SOURCE_FREE:
            return 0;
        default:
            libzip().zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

namespace {

constexpr std::string_view kTempStart = ".tmp";
constexpr std::string_view kTempEnd = ".zipvane";
constexpr std::size_t kTempRandom = 6;

}  // namespace

// Makes an empty file beside the target, since a rename cannot cross file systems. Its name is
// ".tmp", six random characters, "~", the part derived from the archive's name, and ".zipvane";
// remove_stale_temp_files() looks for the same part and ending, so the two must change together.
PluginResult<std::pair<base::UniqueFd, std::string>> create_temp_file(const std::string& target) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::mt19937_64 rng((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    // Both ends are included: 62 characters, indexes 0 to 61, which leaves out the array's closing
    // NUL.
    std::uniform_int_distribution<int> pick(0, 61);
    const std::string dir = dir_of(target);
    const std::string base = base::temp_name_archive_part(target);
    for (int attempt = 0; attempt < 65536; ++attempt) {
        std::string name(kTempStart);
        for (std::size_t i = 0; i < kTempRandom; ++i) name.push_back(kChars[pick(rng)]);
        name += "~" + base + std::string(kTempEnd);
        // Avoids a double slash for a target in the root folder, where dir is already "/".
        std::string path = dir == "/" ? std::string() : dir;
        path += '/';
        path += name;
        // O_EXCL makes the call fail if the name is taken, so another writer's temporary file is
        // never opened. Only that failure leads to another try with a new name; a missing folder
        // or a denied permission ends the loop at once.
        base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd) return std::pair{std::move(fd), path};
        if (errno != EEXIST) return std::unexpected(PluginError::last_os_error());
    }
    return std::unexpected(PluginError::other("too many temporary files exist"));
}

void remove_stale_temp_files(const std::string& archive_path, std::chrono::seconds min_age) {
    std::string target = archive_path;
    // open() puts its temporary file beside the file a link points to, so leftovers are looked for
    // there as well. If the path cannot be resolved, for instance because no archive exists yet,
    // it is used as given.
    if (char* real = ::realpath(archive_path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    const std::string dir = dir_of(target);
    const std::string base = base::temp_name_archive_part(target);
    base::remove_stale_own_files(
        dir, [&](std::string_view name) { return base::is_temp_name_for(name, base, kTempEnd); }, min_age);
}

namespace {

// What a write for `target` would leave behind if it were killed is
// cleared before the first write for it in this process: the folder is
// read then, and not at every start (a zip in a large folder is opened far
// more often than it is changed).
void clean_stale_temp_files_once(const std::string& target) {
    static std::set<std::string> cleaned;
    // insert() reports true only for a path not seen before. The path is remembered whether or not
    // the cleaning finds something.
    if (cleaned.insert(target).second) remove_stale_temp_files(target);
}

// libzip starts a fresh deflate stream for every entry it compresses: a
// few hundred KiB of buffers taken and given back once per file. With the
// C library's defaults that memory goes back to the system after each file
// and comes back as fresh zeroed pages for the next one (half the CPU time
// of adding many small files); a writing process keeps it instead.
void keep_memory_between_entries() {
    // A static initialiser runs once per process, and the settings hold for the whole process.
    // Blocks under 1 MiB then come from the heap instead of their own mapping, and free memory at
    // its top is given back only beyond 8 MiB.
    static const bool kept = [] {
        (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
        (void)::mallopt(M_TRIM_THRESHOLD, 8 << 20);
        return true;
    }();
    (void)kept;
}

}  // namespace

// Packs a UTC time into the DOS pair, date first. 2024-03-15 13:45:31 gives the date 44<<9 | 3<<5
// | 15 = 0x586F and the time 13<<11 | 45<<5 | 15 = 0x6DAF; seconds are halved, so an odd one is
// rounded down.
std::optional<std::pair<std::uint16_t, std::uint16_t>> unix_to_dos(std::int64_t secs) {
    time_t t = static_cast<time_t>(secs);
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
    const int year = tm.tm_year + 1900;
    // The year has seven bits counted from 1980, so 2107 is the last that fits.
    if (year < 1980 || year > 2107) return std::nullopt;
    auto date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    return std::pair{date, time};
}

std::pair<std::uint16_t, std::uint16_t> dos_now() {
    auto d = unix_to_dos(static_cast<std::int64_t>(::time(nullptr)));
    // A clock outside the DOS range falls back to 1980-01-01, month 1 and day 1 being 0x21, at
    // midnight.
    return d ? *d : std::pair<std::uint16_t, std::uint16_t>{0x21, 0};
}

// Prepares the writer without creating any file; the temporary one appears when libzip begins to
// write in commit(). The library must be loaded before OutputFile is built, since its constructor
// already uses it.
PluginResult<std::unique_ptr<ArchiveWriter>> ArchiveWriter::open(const std::string& path, CommitMode mode) {
    if (auto lib = load_libzip(); !lib) return std::unexpected(PluginError::other(lib.error()));
    std::unique_ptr<ArchiveWriter> w(new ArchiveWriter());
    w->out_ = std::make_unique<OutputFile>();
    OutputFile& out = *w->out_;
    out.mode = mode;
    out.target = path;
    clean_stale_temp_files_once(path);
    keep_memory_between_entries();
    // CreateNew does not look at the target here, so old_fd stays empty and libzip sees no
    // archive. An existing file is found out by the rename in commit_write().
    if (mode != CommitMode::CreateNew) {
        struct stat lst;
        if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            // Replace the file the link points to, not the link.
            char* real = ::realpath(path.c_str(), nullptr);
            if (real != nullptr) {
                out.target = real;
                std::free(real);
            }
        }
        out.old_fd.reset(::open(out.target.c_str(), O_RDONLY | O_CLOEXEC));
        // A missing file is no error: the writer then starts a new archive. Others, such as a
        // denied permission, stop here rather than let an archive that could not be read be
        // replaced.
        if (!out.old_fd && errno != ENOENT) return std::unexpected(PluginError::last_os_error());
        if (out.old_fd && ::fstat(out.old_fd.get(), &out.old_st) != 0) return std::unexpected(PluginError::last_os_error());
    }
    zip_error_t err;
    libzip().zip_error_init(&err);
    // libzip keeps the address of `out`; it lives on the heap, so handing the writer to the caller
    // does not move it.
    zip_source_t* src = libzip().zip_source_function_create(&OutputFile::callback, &out, &err);
    if (src == nullptr) {
        auto e = zip_error_reply(ZipError::from_libzip(&err));
        libzip().zip_error_fini(&err);
        return std::unexpected(e);
    }
    w->za_ = libzip().zip_open_from_source(src, ZIP_CREATE, &err);
    if (w->za_ == nullptr) {
        // The source belongs to libzip only after a successful open, so it is freed here and not
        // in the success path.
        libzip().zip_source_free(src);
        auto e = zip_error_reply(ZipError::from_libzip(&err));
        libzip().zip_error_fini(&err);
        return std::unexpected(e);
    }
    libzip().zip_error_fini(&err);
    return w;
}

ArchiveWriter::~ArchiveWriter() {
    // Reached with a handle when commit() was not called or failed. This body runs before the
    // members are destroyed, so the sources libzip lets go of here still point to live objects.
    if (za_ != nullptr) libzip().zip_discard(za_);
}

// Reads the error stored in the open archive, so it is usable only while za_ is set.
PluginError ArchiveWriter::last_error() const { return zip_error_reply(ZipError::from_libzip(libzip().zip_get_error(za_))); }

PluginResult<zip_uint64_t> ArchiveWriter::add_memory(const std::string& name, std::string data) {
    // The source made below only points to these bytes, and libzip reads them in commit(). The
    // string must stay where it is until then: a container that moves its elements would break
    // short strings, whose bytes lie inside the string object.
    buffers_.push_back(std::move(data));
    const std::string& kept = buffers_.back();
    zip_source_t* src = libzip().zip_source_buffer(za_, kept.data(), kept.size(), 0);
    if (src == nullptr) return std::unexpected(last_error());
    // With ZIP_FL_OVERWRITE an entry of the same name gets the new data and its index is returned,
    // instead of the call failing.
    zip_int64_t idx = libzip().zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
        // libzip takes the source over only when the call succeeds.
        libzip().zip_source_free(src);
        return std::unexpected(last_error());
    }
    return static_cast<zip_uint64_t>(idx);
}

PluginResult<zip_uint64_t> ArchiveWriter::add_local(const std::string& name, const std::string& path, base::UniqueFd fd,
                                                    std::uint64_t size, std::function<void()> on_open) {
    auto local = std::make_unique<LocalFile>();
    local->path = path;
    local->fd = std::move(fd);
    local->size = size;
    local->on_open = std::move(on_open);
    zip_source_t* src = libzip().zip_source_function(za_, &LocalFile::callback, local.get());
    // Stored through a pointer, so the address given to libzip stays valid as more files are
    // added. It is kept even if the source could not be made, and goes with the writer.
    locals_.push_back(std::move(local));
    if (src == nullptr) return std::unexpected(last_error());
    zip_int64_t idx = libzip().zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
        libzip().zip_source_free(src);
        return std::unexpected(last_error());
    }
    return static_cast<zip_uint64_t>(idx);
}

PluginResult<zip_uint64_t> ArchiveWriter::add_dir(const std::string& name) {
    std::string n = name;
    // A folder is marked in a zip by the slash at the end of its name: "docs" becomes "docs/".
    if (n.empty() || n.back() != '/') n.push_back('/');
    zip_int64_t existing = libzip().zip_name_locate(za_, n.c_str(), ZIP_FL_ENC_UTF_8);
    // libzip refuses to add a folder twice, so a second call returns the entry already there.
    if (existing >= 0) return static_cast<zip_uint64_t>(existing);
    zip_int64_t idx = libzip().zip_dir_add(za_, n.c_str(), ZIP_FL_ENC_UTF_8);
    if (idx < 0) return std::unexpected(last_error());
    return static_cast<zip_uint64_t>(idx);
}

PluginResult<void> ArchiveWriter::set_times_and_mode(zip_uint64_t index, std::uint16_t dos_date,
                                                     std::uint16_t dos_time, std::uint32_t unix_mode, bool is_dir) {
    // libzip takes the time before the date, the reverse of this method's parameters; both are
    // 16-bit values, so the compiler would not notice a swap.
    if (libzip().zip_file_set_dostime(za_, index, dos_time, dos_date, 0) != 0) return std::unexpected(last_error());
    // Unix keeps the mode in the upper 16 bits, and 0x10 is the DOS folder flag. A folder of mode
    // 040755 gives 0x41ED0010, a file of mode 0100644 gives 0x81A40000.
    const zip_uint32_t attrs = (unix_mode << 16) | (is_dir ? 0x10u : 0u);
    if (libzip().zip_file_set_external_attributes(za_, index, 0, ZIP_OPSYS_UNIX, attrs) != 0)
        return std::unexpected(last_error());
    return {};
}

PluginResult<void> ArchiveWriter::set_unix_mtime(zip_uint64_t index, std::int64_t mtime) {
    // The field holds 32 bits. A time that does not fit is left out without an error, and the
    // entry keeps only its DOS time.
    if (mtime < 0 || mtime > 0xFFFFFFFFll) return {};
    const auto t = static_cast<std::uint32_t>(mtime);
    // The extended timestamp field: a flag byte saying that only the modification time follows,
    // then the seconds, low byte first. 1700000000 is 0x6553F100 and gives 01 00 F1 53 65.
    const zip_uint8_t field[5] = {1, static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
                                  static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24)};
    if (libzip().zip_file_extra_field_set(za_, index, 0x5455, ZIP_EXTRA_FIELD_NEW, field, sizeof field,
                                 ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0)
        return std::unexpected(last_error());
    return {};
}

PluginResult<void> ArchiveWriter::set_method(zip_uint64_t index, bool store, int level) {
    // For deflate, level 0 lets libzip choose its default; stored entries have no level.
    if (libzip().zip_set_file_compression(za_, index, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 store ? 0 : static_cast<zip_uint32_t>(level)) != 0)
        return std::unexpected(last_error());
    return {};
}

PluginResult<void> ArchiveWriter::set_aes256(zip_uint64_t index, const std::string& password) {
    // Only marks the entry; its data is encrypted while commit() writes it.
    if (libzip().zip_file_set_encryption(za_, index, ZIP_EM_AES_256, password.c_str()) != 0)
        return std::unexpected(last_error());
    return {};
}

PluginResult<void> ArchiveWriter::set_comment(const std::string& comment) {
    // Kept even when libzip needs no change, because write_empty() builds its end record without
    // libzip and takes the comment from here.
    out_->comment = comment;
    int len = 0;
    const char* current = libzip().zip_get_archive_comment(za_, &len, ZIP_FL_ENC_RAW);
    // Setting an equal comment is skipped, so an archive with no other change is not rewritten for
    // it.
    if (current != nullptr && std::string_view(current, static_cast<std::size_t>(len)) == comment) return {};
    if (current == nullptr && comment.empty()) return {};
    if (libzip().zip_set_archive_comment(za_, comment.data(), static_cast<zip_uint16_t>(std::min<std::size_t>(comment.size(), 0xFFFF))) != 0)
        return std::unexpected(last_error());
    return {};
}

// Has to be called before commit(), which is where the hook runs.
void ArchiveWriter::set_finish(std::function<PluginResult<void>(int fd)> finish) { out_->finish = std::move(finish); }

// Does the real work: zip_close() calls back into the sources to read, compress, write and rename.
// If it fails, za_ stays set and the destructor discards it.
PluginResult<void> ArchiveWriter::commit() {
    zip_t* za = za_;
    if (libzip().zip_close(za) != 0) {
        // The most exact error wins: first that of the output file, then that of the first local
        // file that could not be opened or read, and last libzip's own text.
        PluginError e = out_->failure ? *out_->failure : last_error();
        if (!out_->failure) {
            for (const auto& local : locals_)
                if (local->failure) {
                    e = *local->failure;
                    break;
                }
        }
        out_->discard_temp();
        return std::unexpected(e);
    }
    za_ = nullptr;  // closed and freed by libzip
    // Nothing to write for libzip (a new archive with no entries): write an empty one.
    if (!out_->committed && (out_->mode != CommitMode::Replace || !out_->old_fd)) {
        // Reading `failure` unchecked relies on every failing path of write_empty() having set it,
        // so a new one must do so too.
        if (out_->write_empty() < 0) return std::unexpected(*out_->failure);
    }
    return {};
}

}  // namespace zorvik::zipvane
