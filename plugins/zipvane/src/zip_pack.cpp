// Packing a new archive from local files, and adding local files to an
// existing one (the new entries first, the kept ones copied behind them).
#include "zip_plugin.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "plugin_support.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/bytes.hpp"

namespace zorvik::zipvane {

// ---- pack and add ----

namespace {

// What the writer's set_method receives for each packed file: `store` true means the bytes go in
// uncompressed, otherwise `level` is the compression level.
struct LevelChoice {
    bool store;
    int level;
};

// Maps the request's level to a method: 0 stores, 1 compresses at level 1, 3 at level 9.
// Everything else, 2 and negative values included, falls to the default of level 6, so no input is
// refused.
LevelChoice level_for(std::int32_t level) {
    switch (static_cast<std::uint32_t>(level)) {
    case 0:
        return {true, 0};
    case 1:
        return {false, 1};
    case 3:
        return {false, 9};
    default:
        return {false, 6};
    }
}

// Settings shared by all items of one run. `password` is borrowed, so the string it points to must
// outlive the run, and null means the entries are written unencrypted. `default_time` is a DOS
// date and time, in that order, for items whose own time has no DOS form.
struct ItemOptions {
    LevelChoice level;
    const std::string* password = nullptr;
    std::pair<std::uint16_t, std::uint16_t> default_time;
};

// write_pack_item: one walked item into the archive.
pp::PluginResult<void> write_pack_item(ArchiveWriter& writer, const ItemOptions& options, pp::PackProgress& progress,
                                       const pp::PackItem& item) {
    if (const auto* dir = std::get_if<pp::PackItem::Dir>(&item.value)) {
        ZORVIK_TRY_ASSIGN(auto idx, writer.add_dir(dir->archive_name));
        auto when = unix_to_dos(dir->status.st_mtime).value_or(options.default_time);
        // 040000 is the Unix directory type bit. Only the nine permission bits of the local
        // directory are joined to it, so 0755 is recorded as 040755.
        if (auto r = writer.set_times_and_mode(idx, when.first, when.second, 040000 | (dir->status.st_mode & 0777), true);
            !r)
            return r;
        // The Unix time is recorded beside the DOS one because DOS times count in two-second steps
        // and cannot express years before 1980.
        return writer.set_unix_mtime(idx, dir->status.st_mtime);
    }
    const auto& file = std::get<pp::PackItem::File>(item.value);
    // Pipes, sockets and devices could block or never end: only regular files are packed.
    if (!S_ISREG(file.status.st_mode)) return {};
    std::string name = file.archive_name;
    // The progress callback holds its own copy of the name but refers to `progress`, which must
    // therefore stay alive for as long as the writer can still call it.
    ZORVIK_TRY_ASSIGN(auto idx, writer.add_local(name, file.local_path, base::UniqueFd(),
                                                 static_cast<std::uint64_t>(file.status.st_size),
                                                 [&progress, name] { progress.tick(name); }));
    auto when = unix_to_dos(file.status.st_mtime).value_or(options.default_time);
    // The permission bits as they are (setuid and setgid are not kept), so
    // that a script comes back executable.
    if (auto r = writer.set_times_and_mode(idx, when.first, when.second, 0100000 | (file.status.st_mode & 0777), false);
        !r)
        return r;
    if (auto r = writer.set_unix_mtime(idx, file.status.st_mtime); !r) return r;
    if (auto r = writer.set_method(idx, options.level.store, options.level.level); !r) return r;
    // Files are encrypted only when a password was given. The directory branch above returns
    // before this point, so directory entries never get one.
    if (options.password != nullptr)
        if (auto r = writer.set_aes256(idx, *options.password); !r) return r;
    return {};
}

// Writes every item walked from `entries` into the archive; the key of
// each goes into `written` when given.
pp::PluginResult<void> write_pack_entries(ArchiveWriter& writer, const std::vector<pp::PackEntry>& entries,
                                          const ItemOptions& options, pp::PackProgress& progress,
                                          std::unordered_set<std::string>* written = nullptr) {
    pp::PackProgress walk_count;  // files are counted when they are written
    for (const auto& entry : entries) {
        // The name is checked before the walk starts, since the walk builds the names of
        // everything below the source from it.
        ZORVIK_TRY_ASSIGN(auto name, pp::check_archive_name(entry.archive_name));
        auto r = pp::walk_pack_source(entry.local_path, name, walk_count, [&](const pp::PackItem& item) {
            if (written != nullptr) {
                // The archive name is turned into the key form used by the index, so that
                // add_local can compare it with the keys of its plan. Directories and files are
                // recorded alike.
                written->insert(pp::resolve_vfs_path(
                    std::visit([](const auto& v) -> const std::string& { return v.archive_name; }, item.value)));
            }
            return write_pack_item(writer, options, progress, item);
        });
        if (!r) return r;
    }
    return {};
}

}  // namespace

// Refuses an existing destination first and an empty request second, both before a writer is
// opened. The archive is committed only after every entry was written; any earlier error returns
// without a commit.
pp::PluginResult<void> ZipPlugin::pack(pp::Op::Pack request, const pp::ProgressSink& sink) {
    struct stat st;
    if (::stat(request.destination.c_str(), &st) == 0)
        return fail(PluginErrorKind::AlreadyExists, fmt::format("archive already exists: {}", request.destination));
    if (request.entries.empty()) return fail(PluginErrorKind::Other, "nothing to pack");
    // An empty password becomes null, meaning no encryption. Otherwise the pointer refers into
    // `request`, which this method owns until it returns.
    ItemOptions options{level_for(request.level), request.password.empty() ? nullptr : &request.password, dos_now()};
    ZORVIK_TRY_ASSIGN(auto writer, ArchiveWriter::open(request.destination, CommitMode::CreateNew));
    pp::PackProgress progress = pp::make_pack_progress(sink, request.progress);
    if (auto r = write_pack_entries(*writer, request.entries, options, progress); !r) return r;
    return writer->commit();
}

// ---- carrying entries behind newly written ones ----

namespace {

// Overwrites two bytes in place, low byte first, as ZIP stores its numbers: 0x1234 becomes 34 12.
// The string must already reach past `at + 1`; nothing is appended.
void set_u16(std::string& s, std::size_t at, std::uint64_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void set_u32(std::string& s, std::size_t at, std::uint64_t v) {
    set_u16(s, at, v & 0xFFFF);
    set_u16(s, at + 2, (v >> 16) & 0xFFFF);
}
void set_u64(std::string& s, std::size_t at, std::uint64_t v) {
    set_u32(s, at, v & 0xFFFFFFFFu);
    set_u32(s, at + 4, v >> 32);
}

// Reads exactly `len` bytes without moving the file position. Short reads are continued and
// interrupted ones repeated; reaching the end of the file early is an error, so a caller never
// gets a partly filled string.
pp::PluginResult<std::string> pread_string(int fd, std::uint64_t offset, std::size_t len) {
    std::string out(len, '\0');
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(PluginError::last_os_error());
        if (n == 0) return fail(PluginErrorKind::Other, "archive changed on disk");
        got += static_cast<std::size_t>(n);
    }
    return out;
}

// Writes the whole range at `offset`, carrying on after a short write with the data pointer,
// remaining length and offset moved by the same amount.
pp::PluginResult<void> pwrite_all(int fd, const char* data, std::size_t len, std::uint64_t offset) {
    while (len > 0) {
        ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(PluginError::last_os_error());
        data += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Points a central header at its entry's new local header.
void set_local_offset(std::string& header, std::uint64_t offset) {
    const bool wide = base::le32(header, 42) == 0xFFFFFFFFu;
    // 0xFFFFFFFF in the 32-bit field is the marker for an offset held in the ZIP64 extra field. An
    // offset equal to it must therefore go there too; 0xFFFFFFFE is the largest that fits here. A
    // header that already has the marker keeps using its 64-bit slot, even for a small offset.
    if (!wide && offset < 0xFFFFFFFFu) {
        set_u32(header, 42, offset);
        return;
    }
    const std::size_t name_len = base::le16(header, 28), extra_len = base::le16(header, 30);
    const std::size_t extra_at = 46 + name_len;
    std::size_t pos = extra_at;
    // Walks the extra fields, each a two-byte id and a two-byte payload size followed by the
    // payload. `size` leaves out those four bytes, which is why steps and positions add 4.
    while (pos + 4 <= extra_at + extra_len) {
        const std::size_t size = base::le16(header, pos + 2);
        if (base::le16(header, pos) == 0x0001) {
            std::size_t at = pos + 4;
            // The ZIP64 field holds only the values whose 32-bit slots carry the marker, in fixed
            // order: size, compressed size, offset. With both sizes marked, the offset starts 16
            // bytes into the payload; with neither, at its beginning.
            if (base::le32(header, 24) == 0xFFFFFFFFu) at += 8;
            if (base::le32(header, 20) == 0xFFFFFFFFu) at += 8;
            if (wide && at + 8 <= pos + 4 + size) {
                set_u64(header, at, offset);
                return;
            }
            // The field holds no offset yet: it grows by one.
            header.insert(pos + 4 + size, std::string(8, '\0'));
            set_u64(header, pos + 4 + size, offset);
            // Both enclosing lengths must grow with the inserted bytes, or readers would misplace
            // whatever follows. A field holding two sizes goes from 16 to 24 payload bytes, and
            // the header's extra length rises by the same 8.
            set_u16(header, pos + 2, size + 8);
            set_u16(header, 30, extra_len + 8);
            set_u32(header, 42, 0xFFFFFFFFu);
            return;
        }
        pos += 4 + size;
    }
    // There was no ZIP64 field, so one is built: 4 bytes of id and size plus 8 of offset, 12 in
    // all. It goes after the existing extra data and before the entry's comment, which follows it
    // in the header.
    std::string field;
    base::put_le16(field, 0x0001);
    base::put_le16(field, 8);
    base::put_le64(field, offset);
    header.insert(extra_at + extra_len, field);
    set_u16(header, 30, extra_len + field.size());
    set_u32(header, 42, 0xFFFFFFFFu);
}

}  // namespace

// Copies the stored bytes of `carried` (records of `index`, whose archive is
// `old`) behind the entries of the finished archive open on `fd`, and writes
// the central directory of both anew.
static pp::PluginResult<void> append_carried(int fd, const ZipIndex& index, const ArchiveFile& old,
                                             const std::vector<std::uint32_t>& carried, const std::string& comment,
                                             pp::PackProgress& progress) {
    CentralDirectory fresh;
    if (auto err = read_central_directory(fd, fresh, [](std::uint64_t, CentralEntry&&) { return std::nullopt; }))
        return fail(PluginErrorKind::Other, fmt::format("invalid zip: {}", *err));
    // The new entries' central directory has to be in memory before any copying, because the
    // carried data is written from `fresh.offset` onward and overwrites it on disk.
    ZORVIK_TRY_ASSIGN(auto central, pread_string(fd, fresh.offset, static_cast<std::size_t>(fresh.size)));
    // Where each old entry's bytes end: at the next local header, or at the
    // central directory. Headers of the carried records by their position.
    CentralDirectory old_cd;
    std::vector<std::uint64_t> starts;
    std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> headers;
    std::unordered_set<std::uint32_t> wanted;
    // Records are matched by their position in the old central directory rather than by name,
    // since several entries of an archive can share a name.
    for (std::uint32_t r : carried) wanted.insert(index.records()[r].cd_index);
    auto err = read_central_directory(old.fd.get(), old_cd, [&](std::uint64_t i, CentralEntry&& ce) -> std::optional<std::string> {
        // The start of every old entry is collected, carried or not: an entry that is left out
        // still marks where the one before it ends.
        starts.push_back(ce.local_header_offset);
        if (wanted.contains(static_cast<std::uint32_t>(i))) headers[static_cast<std::uint32_t>(i)] = {ce.header_offset, ce.header_size};
        return std::nullopt;
    });
    if (err) return fail(PluginErrorKind::Other, fmt::format("invalid zip: {}", *err));
    starts.push_back(old_cd.offset);
    // Sorted because the central directory need not list entries in the order in which their data
    // lies.
    std::sort(starts.begin(), starts.end());
    // The old central directory is read once, each carried header is a
    // slice of it, and entries that lie one after another in the old
    // archive are copied as one run.
    ZORVIK_TRY_ASSIGN(auto old_central, pread_string(old.fd.get(), old_cd.offset, static_cast<std::size_t>(old_cd.size)));
    std::uint64_t pos = fresh.offset;
    std::uint64_t count = fresh.entry_count;
    std::string& cd = central;
    std::unique_ptr<char[]> buf;
    std::uint64_t run_from = 0, run_to = 0, run_dest = pos;  // [run_from, run_to) of the old archive goes to run_dest
    // The kernel copies the runs when it can (no pass through this process;
    // a file system that shares blocks between files shares them).
    bool kernel_copy = true;
    // Copies the pending run and does nothing when it is empty. Only `run_dest` is kept up to date
    // by the manual loop, so the caller must set a new run before calling this again.
    auto copy_run = [&]() -> pp::PluginResult<void> {
        while (kernel_copy && run_from < run_to) {
            // The kernel call gets copies of both offsets; the run itself moves only by the count
            // returned. If the kernel stops supporting the copy midway, the manual loop below
            // continues at the first byte not yet copied.
            auto in = static_cast<off_t>(run_from), out = static_cast<off_t>(run_dest);
            const ssize_t n = ::copy_file_range(old.fd.get(), &in, fd, &out,
                                                static_cast<std::size_t>(run_to - run_from), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                          errno == EBADF || errno == EPERM)) {
                kernel_copy = false;  // copied by hand from here on
                break;
            }
            if (n < 0) return std::unexpected(PluginError::last_os_error());
            if (n == 0) return fail(PluginErrorKind::Other, "archive changed on disk");
            run_from += static_cast<std::uint64_t>(n);
            run_dest += static_cast<std::uint64_t>(n);
        }
        for (std::uint64_t at = run_from; at < run_to;) {
            // The buffer is allocated only if a copy by hand is needed, and is then reused for
            // later runs.
            if (!buf) buf.reset(new char[kCopyBuffer]);
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, run_to - at));
            ssize_t n = ::pread(old.fd.get(), buf.get(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(PluginError::last_os_error());
            if (n == 0) return fail(PluginErrorKind::Other, "archive changed on disk");
            if (auto w = pwrite_all(fd, buf.get(), static_cast<std::size_t>(n), run_dest); !w) return w;
            at += static_cast<std::uint64_t>(n);
            run_dest += static_cast<std::uint64_t>(n);
        }
        return {};
    };
    for (std::uint32_t r : carried) {
        const ZipRecord& rec = index.records()[r];
        auto h = headers.find(rec.cd_index);
        // The header must lie fully inside the directory bytes just read. The lower bound is
        // tested first, as the unsigned subtraction would wrap otherwise.
        if (h == headers.end() || h->second.first < old_cd.offset ||
            h->second.first - old_cd.offset + h->second.second > old_central.size())
            return fail(PluginErrorKind::Other, "archive changed on disk");
        std::string header = old_central.substr(static_cast<std::size_t>(h->second.first - old_cd.offset), h->second.second);
        // The first start beyond this entry is its end. With starts 0, 100, 250 and the directory
        // at 400, the entry at 100 covers [100, 250), which takes in its local header, its data
        // and any descriptor behind the data.
        auto next = std::upper_bound(starts.begin(), starts.end(), rec.local_offset);
        const std::uint64_t end = next == starts.end() ? old_cd.offset : *next;
        if (end < rec.local_offset + rec.compressed_size) return fail(PluginErrorKind::Other, "archive changed on disk");
        // A gap or a step backwards ends the run. If entries [0, 100) and [100, 250) are carried
        // and the next carried one starts at 400, the first 250 bytes are copied at once and a new
        // run begins at 400, aimed at the current `pos`.
        if (rec.local_offset != run_to) {
            if (auto copied = copy_run(); !copied) return copied;
            run_from = run_to = rec.local_offset;
            run_dest = pos;
        }
        // The header must take `pos` before it is advanced: this is where the entry's local header
        // will land, although its bytes may be copied only later with the rest of the run.
        set_local_offset(header, pos);
        run_to = end;
        pos += end - rec.local_offset;
        cd += header;
        ++count;
        progress.tick(index.name(rec));
    }
    // The last run is still pending when the loop ends.
    if (auto copied = copy_run(); !copied) return copied;
    // The directory's size is taken now, before the end records are appended to the same string.
    const std::uint64_t cd_offset = pos, cd_size = cd.size();
    std::string tail;
    // The largest 16-bit and 32-bit values are themselves the ZIP64 markers, so reaching them
    // already requires the wide records: 65534 entries fit the plain end record, 65535 do not.
    const bool zip64 = count >= 0xFFFF || cd_offset >= 0xFFFFFFFFu || cd_size >= 0xFFFFFFFFu;
    if (zip64) {
        const std::uint64_t z64_at = cd_offset + cd_size;
        base::put_le32(tail, 0x06064b50);
        // The ZIP64 end record states its size without its first 12 bytes, the signature and this
        // number: 56 - 12 = 44.
        base::put_le64(tail, 44);
        base::put_le16(tail, 45);
        base::put_le16(tail, 45);
        base::put_le32(tail, 0);
        base::put_le32(tail, 0);
        base::put_le64(tail, count);
        base::put_le64(tail, count);
        base::put_le64(tail, cd_size);
        base::put_le64(tail, cd_offset);
        base::put_le32(tail, 0x07064b50);
        base::put_le32(tail, 0);
        // The locator points at the ZIP64 end record, which directly follows the central
        // directory.
        base::put_le64(tail, z64_at);
        base::put_le32(tail, 1);
    }
    base::put_le32(tail, 0x06054b50);
    base::put_le16(tail, 0);
    base::put_le16(tail, 0);
    // Values too large for the plain end record are clamped to the marker, which sends readers to
    // the ZIP64 record: 70000 entries appear here as 0xFFFF. Values that fit are written as they
    // are.
    base::put_le16(tail, std::min<std::uint64_t>(count, 0xFFFF));
    base::put_le16(tail, std::min<std::uint64_t>(count, 0xFFFF));
    base::put_le32(tail, std::min<std::uint64_t>(cd_size, 0xFFFFFFFFu));
    base::put_le32(tail, std::min<std::uint64_t>(cd_offset, 0xFFFFFFFFu));
    // The comment's length field has 16 bits, so a longer comment is cut to 65535 bytes.
    const std::size_t comment_len = std::min<std::size_t>(comment.size(), 0xFFFF);
    base::put_le16(tail, comment_len);
    tail.append(comment, 0, comment_len);
    cd += tail;
    if (auto w = pwrite_all(fd, cd.data(), cd.size(), cd_offset); !w) return w;
    // `cd` now includes the end records, so this sum is the true end of the archive. Cutting there
    // keeps bytes of the first-written directory from remaining behind the new end record.
    if (::ftruncate(fd, static_cast<off_t>(cd_offset + cd.size())) != 0) return std::unexpected(PluginError::last_os_error());
    return {};
}

pp::PluginResult<void> ZipPlugin::add_local(pp::Op::AddLocal request, const pp::ProgressSink& sink) {
    ensure_index();
    if (auto e = guards()) return std::unexpected(*e);
    // The added items are written first (in one walk over the local
    // sources); the entries they do not replace follow as stored bytes,
    // copied behind them.
    ZORVIK_TRY_ASSIGN(auto writer, ArchiveWriter::open(archive_path, CommitMode::ReplaceFresh));
    pp::PackProgress progress = pp::make_pack_progress(sink, request.progress);
    ItemOptions options{{false, 6}, write_password(), dos_now()};
    std::unordered_set<std::string> added;
    if (auto r = write_pack_entries(*writer, request.entries, options, progress, &added); !r) return r;
    std::vector<std::uint32_t> carried;
    const auto [date, time] = dos_now();
    for (const PlanItem& item : current_plan()) {
        // An item written from a local source under the same key takes the place of the old one,
        // which is simply not carried.
        if (added.contains(item.key)) continue;
        if (!item.is_dir) {
            carried.push_back(item.record);
            continue;
        }
        // Kept directories are written anew instead of being carried as bytes. They get the
        // current time, and 0755 is handed over as the fallback for their mode.
        ZORVIK_TRY_ASSIGN(auto idx, writer->add_dir(write_name(item.key, item.name, true)));
        if (auto r = writer->set_times_and_mode(idx, date, time, 040000 | file_mode_bits(item.mode, 0755), true); !r)
            return r;
    }
    if (!carried.empty() && !file) return fail(PluginErrorKind::Other, "archive changed on disk");
    writer->set_finish([&](int fd) { return append_carried(fd, index, *file, carried, comment, progress); });
    if (auto r = writer->set_comment(comment); !r) return r;
    if (auto r = writer->commit(); !r) return r;
    // The index still describes the archive as it was before the commit, and the carrying step
    // relies on its records and offsets, so it may be reloaded only now.
    load_index();
    return {};
}
}  // namespace zorvik::zipvane
