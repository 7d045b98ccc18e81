// The SMB plugin's requests: the connection and its shares, listings and
// changes, the cached reader and writer, and transfers from and to local
// files (large ones go as ranges, smb_ranges.cpp).
#include "smb_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/plugin_protocol/network.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::smbvane {

namespace {

using pp::PluginError;
using pp::PluginErrorKind;
using Form = SmbPathTarget::Form;

// As a transfer length this means up to the end of the file; as a read cap it means no limit.
constexpr std::uint64_t kAll = ~std::uint64_t{0};

// For refusals worded by the plugin itself. Unlike failed() it does not look at the connection, so
// a client failure has to pass through failed() first if lost_ is to be set.
std::unexpected<PluginError> refuse(PluginErrorKind kind, std::string text) {
    return std::unexpected(PluginError{kind, std::move(text)});
}

// The mode is picked from the kind of entry alone, and a folder's size is reported as 0 whatever
// the server gave. A write time before 1970 leaves mtime empty.
pp::WireEntry wire_entry(const SmbDirEntry& e) {
    pp::WireEntry w;
    w.name = e.name;
    w.mtime = filetime_to_unix(e.write_time);
    w.is_dir = e.is_dir();
    w.size = w.is_dir ? 0 : e.size;
    w.mode = w.is_dir ? 0755 : 0644;
    return w;
}

// An empty dir is the share root; joining with '/' there would give a leading slash, which paths
// inside a share do not have.
std::string child_path(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

}  // namespace

// Stores the settings without connecting; connector_ is first used by open_client(), when a
// request needs the server.
SmbPlugin::SmbPlugin(SmbConnectionArgs args, std::unique_ptr<SmbConnector> connector)
    : share_(std::move(args.share)), connector_(std::move(connector)) {
    creds_.host = std::move(args.host);
    creds_.port = args.port;
    creds_.password = std::move(args.password);
    split_user(args.user, creds_.domain, creds_.user);
}

SmbPlugin::~SmbPlugin() {
    // On a live connection the writer is finished and the reader closed while client_ still
    // exists. A failure has no caller left to hear it. After a loss the handles are dead and
    // nothing is sent.
    if (!lost_) {
        (void)close_cached_writer();
        close_cached_reader();
    }
}

std::optional<std::string> SmbPlugin::cached_reader_path() const {
    if (!reader_) return std::nullopt;
    return reader_->share + "/" + reader_->path;
}

std::optional<std::string> SmbPlugin::cached_writer_path() const {
    if (!writer_) return std::nullopt;
    return writer_->share + "/" + writer_->path;
}

void SmbPlugin::drop_connection() {
    // The handles died with the connection: forgotten, never finished, so
    // nothing that may have changed the server is sent again.
    reader_.reset();
    writer_.reset();
    // The shares were reached over the old connection. If their names stayed, connect_share()
    // would take them as reached and skip connecting them on the new one.
    trees_.clear();
    client_.reset();
    helpers_.clear();
    lost_ = false;
}

// The pointer is borrowed from client_ and holds until drop_connection(). A loss is only flagged
// when it happens and cleaned up here, at the start of later work, so a request that is still
// unwinding keeps valid pointers.
pp::PluginResult<SmbConnection*> SmbPlugin::open_client() {
    if (lost_) drop_connection();
    if (client_) return client_.get();
    auto c = connector_->connect(creds_);
    // Mapped with smb_error() and not failed(): there is no connection yet that could be marked as
    // lost.
    if (!c) return std::unexpected(smb_error(c.error()));
    client_ = std::move(*c);
    return client_.get();
}

// Opens the connection if needed, then connects the share once per connection; trees_ holds the
// shares already reached. A share that failed is not added, so the next request tries it again.
pp::PluginResult<SmbConnection*> SmbPlugin::connect_share(const std::string& share) {
    auto c = open_client();
    if (!c) return c;
    if (trees_.contains(share)) return c;
    if (auto r = (*c)->connect_share(share); !r) {
        // This comes before the login check because it sets lost_, and asking a dead connection
        // for its share list would say nothing about the login.
        PluginError e = failed(r.error(), Class::Read);
        // The client says "access denied" for a refused login and for a
        // share closed to this user alike: a login that fails for the
        // share list too is what failed.
        if (e.kind == PluginErrorKind::PermissionDenied && !lost_ && login_refused(**c))
            e.message = pp::login_failed_text(e.message);
        else if (e.kind == PluginErrorKind::PermissionDenied)
            e.message = fmt::format(
                "The server refused access to share \"{}\" for this connection. Reconnect with a user name and "
                "password that has access to it.\n\nDetail: {}",
                share, e.message);
        return std::unexpected(std::move(e));
    }
    trees_.insert(share);
    return c;
}

bool SmbPlugin::login_refused(SmbConnection& c) {
    auto r = c.list_shares([](const SmbShareInfo&) {});
    // Only a denial counts. A server that fails to list its shares for another reason is not taken
    // for one that refused the login.
    return !r && (r.error().err == EACCES || r.error().err == EPERM);
}

// Sets the flag and leaves client_ and the cached handles in place; open_client(), get_reader()
// and get_writer() do the dropping. The class decides how EACCES reads: PermissionDenied for a
// read, ReadOnly for a change.
PluginError SmbPlugin::failed(const SmbFailure& f, Class c) {
    if (connection_lost(f.err)) lost_ = true;
    return c == Class::Read ? smb_error(f) : smb_write_error(f);
}

template <class F>
auto SmbPlugin::reading(F&& body) -> decltype(body()) {
    // Noted before the body runs, because the body may itself open a connection. A failure on a
    // connection made just now is not tried again; one that had been idle since an earlier request
    // gets a second run.
    const bool had_client = client_ && !lost_;
    auto r = body();
    // The body runs from its start, so it must build its result in locals of its own. mkdir,
    // rename, remove and write stay out of this helper, since a change may have reached the server
    // before the answer was lost.
    if (!r && had_client && lost_) r = body();
    return r;
}

// Gives share and inner path, and refuses the server root and a share root with the caller's own
// kind and text: mkdir() answers ReadOnly there, remove() Unsupported, read() NotADirectory.
pp::PluginResult<std::pair<std::string, std::string>> SmbPlugin::file_path(const std::string& path,
                                                                           PluginErrorKind kind,
                                                                           const char* text) const {
    SmbPathTarget t = smb_split_path(share_, path);
    if (t.form != Form::InShare) return refuse(kind, text);
    return std::pair{std::move(t.share), std::move(t.path)};
}

void SmbPlugin::close_cached_reader() {
    if (!reader_) return;
    // Taken out of reader_ before the close, so the cache is empty whatever the server answers.
    // The failure is not passed on, but failed() still gets to see whether the connection went
    // with it.
    Reader r = std::move(*reader_);
    reader_.reset();
    if (client_ && !lost_) {
        if (auto c = client_->close(r.handle); !c) (void)failed(c.error(), Class::Read);
    }
}

pp::PluginResult<void> SmbPlugin::close_cached_writer() {
    if (!writer_) return {};
    Writer w = std::move(*writer_);
    writer_.reset();
    if (!client_ || lost_) return {};
    // The result goes to the caller because finishing can bring the failure of data sent earlier.
    // A request such as list() may therefore return the error of a write made by a previous
    // request.
    if (auto r = client_->finish(w.handle); !r) return std::unexpected(failed(r.error(), Class::Write));
    return {};
}

void SmbPlugin::close_cached_reader_for(const std::string& share, const std::string& path) {
    if (reader_ && reader_->share == share && reader_->path == path) close_cached_reader();
}

// Touches the writer only when it is on this very file. A copy within the server can so read
// ranges of one file between chunks written to another without reopening the target each time.
pp::PluginResult<void> SmbPlugin::close_cached_writer_for(const std::string& share, const std::string& path) {
    if (writer_ && writer_->share == share && writer_->path == path) return close_cached_writer();
    return {};
}

pp::PluginResult<SmbPlugin::Reader*> SmbPlugin::get_reader(const std::string& share, const std::string& path) {
    // Before the cache is looked at: after a loss reader_ still matches by name, but its handle
    // belongs to the dead connection.
    if (lost_) drop_connection();
    if (reader_ && reader_->share == share && reader_->path == path) return &*reader_;
    close_cached_reader();
    ZORVIK_TRY_ASSIGN(auto c, connect_share(share));
    auto h = c->open_read(share, path);
    if (!h) return std::unexpected(failed(h.error(), Class::Read));
    // Filled only after the open succeeded; when connecting or opening fails, no reader is cached.
    reader_ = Reader{share, path, *h};
    return &*reader_;
}

// Reuses the open writer when the chunk continues exactly where the last one ended. After 4 MiB
// written from offset 0, next_offset is 4194304 and a chunk at 4194304 goes on with the same
// handle, while one at any other offset opens the file anew. Offset 0 always reopens, because it
// starts the file over.
pp::PluginResult<SmbPlugin::Writer*> SmbPlugin::get_writer(const std::string& share, const std::string& path,
                                                           std::uint64_t offset) {
    if (lost_) drop_connection();
    if (offset != 0 && writer_ && writer_->share == share && writer_->path == path && writer_->next_offset == offset)
        return &*writer_;
    // The previous file is finished first, and if that fails the new one is not opened, so the
    // failure is not lost behind a fresh writer.
    ZORVIK_TRY(close_cached_writer());
    ZORVIK_TRY_ASSIGN(auto c, connect_share(share));
    // The last argument is true only at offset 0, where the content is replaced. A later offset
    // continues a file whose earlier bytes have to stay.
    auto h = c->open_write(share, path, offset, offset == 0);
    if (!h) return std::unexpected(failed(h.error(), Class::Write));
    writer_ = Writer{share, path, *h, offset};
    return &*writer_;
}

// Fixed answers that need neither the connection nor a password.
pp::PluginResult<pp::Capabilities> SmbPlugin::capabilities() {
    pp::Capabilities c;
    c.can_write = true;
    c.can_mkdir = true;
    c.can_write_chunk = true;
    c.can_read_range = true;
    c.can_local_transfer = true;
    return c;
}

pp::PluginResult<void> SmbPlugin::unlock(const std::string& password) {
    // An unchanged password keeps the connection and its open files. A new one is only stored; the
    // next request that needs the server logs in with it.
    if (password != creds_.password) {
        creds_.password = password;
        // A connection made with the old password does not stay.
        if (client_) {
            (void)close_cached_writer();
            // Closed along with the writer before the drop, since drop_connection() merely forgets
            // handles and would leave a pending write unfinished.
            close_cached_reader();
            drop_connection();
        }
    }
    return {};
}

// Entries are gathered in a local list, so a listing that breaks off returns the error and no
// partial content.
pp::PluginResult<std::vector<pp::WireEntry>> SmbPlugin::list_dir(const std::string& share, const std::string& path) {
    ZORVIK_TRY_ASSIGN(auto c, connect_share(share));
    std::vector<pp::WireEntry> out;
    auto r = c->list_dir(share, path, [&](const SmbDirEntry& e) {
        if (e.name == "." || e.name == "..") return;
        out.push_back(wire_entry(e));
    });
    if (!r) return std::unexpected(failed(r.error(), Class::Read));
    return out;
}

pp::PluginResult<std::vector<pp::WireEntry>> SmbPlugin::list_once(const std::string& path) {
    SmbPathTarget t = smb_split_path(share_, path);
    // Both a share root, with an empty inner path, and a folder inside a share are listed here;
    // only the server root needs the list of shares below.
    if (t.form != Form::ServerRoot) return list_dir(t.share, t.path);
    ZORVIK_TRY_ASSIGN(auto c, open_client());
    std::vector<pp::WireEntry> out;
    auto r = c->list_shares([&](const SmbShareInfo& s) {
        // Printers and other non-disk shares are left out, and so are names ending in '$', which
        // Windows treats as hidden. Such a share can still be reached by giving its name in a
        // path.
        if (s.type != SmbShareType::Disk || s.name.ends_with('$')) return;
        pp::WireEntry w;
        w.name = s.name;
        w.mode = 0755;
        w.is_dir = true;
        out.push_back(std::move(w));
    });
    if (!r) {
        // Goes through failed() although the text is replaced below: reading() relies on lost_ to
        // decide on a second run.
        PluginError e = failed(r.error(), Class::Read);
        if (e.kind == PluginErrorKind::PermissionDenied) return refuse(e.kind, pp::login_failed_text(e.message));
        return refuse(PluginErrorKind::Other,
                      fmt::format("Share enumeration failed — the server may not support automatic share discovery. "
                                  "Enter a share name in the connection dialog to connect directly.\n\nDetail: {}",
                                  e.message));
    }
    return out;
}

pp::PluginResult<std::vector<pp::WireEntry>> SmbPlugin::list(const std::string& path) {
    // Finishing first lets the listing show the written file at its full size. It stands outside
    // reading(), so its failure is returned at once and not followed by a second run.
    ZORVIK_TRY(close_cached_writer());
    auto r = reading([&] { return list_once(path); });
    // Kept under the normalized path, the same key that stat() and mkdir() look up. A failed
    // listing leaves the memory as it was.
    if (r) memory_.remember(pp::normalize_vfs_path(path), *r, true);
    return r;
}

pp::PluginResult<void> SmbPlugin::mkdir(const std::string& path) {
    ZORVIK_TRY(close_cached_writer());
    close_cached_reader();
    // Checked before connecting: with no configured share, "docs" alone names a share, which
    // cannot be made by a folder request.
    ZORVIK_TRY_ASSIGN(auto fp, file_path(path, PluginErrorKind::ReadOnly, "cannot create shares directly"));
    // A copy asks for every file's folder: one this job listed or made is
    // there already.
    const std::string p = pp::normalize_vfs_path(path);
    if (memory_.known_folder(p))
        return refuse(PluginErrorKind::AlreadyExists, fmt::format("mkdir: {}: the folder exists", path));
    ZORVIK_TRY_ASSIGN(auto c, connect_share(fp.first));
    // Marked before the request is sent. If the answer is lost the folder may or may not exist,
    // and the memory must not go on answering from what it held before.
    memory_.changed(p, false);
    if (auto r = c->mkdir(fp.first, fp.second); !r) return std::unexpected(failed(r.error(), Class::Write));
    // A folder made just now is empty, so it is remembered with an empty listing; the next mkdir()
    // for it can be refused without asking the server.
    memory_.remember(p, {}, true);
    return {};
}

pp::PluginResult<void> SmbPlugin::rename(const std::string& from, const std::string& to) {
    ZORVIK_TRY(close_cached_writer());
    close_cached_reader();
    ZORVIK_TRY_ASSIGN(auto src, file_path(from, PluginErrorKind::Unsupported, "can only rename files within a share"));
    SmbPathTarget dst = smb_split_path(share_, to);
    // Compares the split form, so "docs/a" to "media/a" is refused even though both are valid
    // paths. A share root as the target is refused as well.
    if (dst.form != Form::InShare || dst.share != src.first)
        return refuse(PluginErrorKind::Unsupported, "cross-share rename not supported");
    // Equal after splitting, as with "docs/a" and "docs/./a": nothing is to be done. Without this
    // the check below would find the source itself and report that the target exists.
    if (dst.path == src.second) return {};
    memory_.changed(pp::normalize_vfs_path(from), true);
    memory_.changed(pp::normalize_vfs_path(to), false);
    ZORVIK_TRY_ASSIGN(auto c, connect_share(src.first));
    // The client would replace an existing file: the target is checked
    // first, and the rename is refused when anything is there.
    auto existing = c->stat(src.first, dst.path);
    if (existing) return refuse(PluginErrorKind::AlreadyExists, fmt::format("rename: {} already exists", to));
    // ENOENT alone shows that the name is free. After any other failure it is unknown what is
    // there, so the rename is not sent.
    if (existing.error().err != ENOENT) return std::unexpected(failed(existing.error(), Class::Read));
    if (auto r = c->rename(src.first, src.second, dst.path); !r)
        return std::unexpected(failed(r.error(), Class::Write));
    return {};
}

// Deletes depth first: subfolders, then files, then the folder itself, since rmdir needs it empty.
// The first failure ends the walk, and what was deleted by then stays deleted. Needs client_
// connected to the share already, which remove() sees to; the plain pointer holds throughout
// because failed() only sets a flag.
pp::PluginResult<void> SmbPlugin::remove_tree(const std::string& share, const std::string& path) {
    SmbConnection* c = client_.get();
    // Collected in full before anything is deleted, so the folder does not change under its own
    // listing and no request is sent from inside the callback.
    std::vector<SmbDirEntry> dirs, files;
    auto listed = c->list_dir(share, path, [&](const SmbDirEntry& e) {
        if (e.name == "." || e.name == "..") return;
        // A link or other reparse point is removed itself; what it points
        // at is never entered.
        if (e.is_dir() && !(e.attributes & kAttrReparsePoint))
            dirs.push_back(e);
        else
            files.push_back(e);
    });
    if (!listed) {
        // The path is a file, not a folder: a recursive remove of a single file ends here.
        if (listed.error().err == ENOTDIR) {
            if (auto r = c->unlink(share, path); !r) return std::unexpected(failed(r.error(), Class::Write));
            return {};
        }
        return std::unexpected(failed(listed.error(), Class::Read));
    }
    for (const auto& d : dirs) {
        if (auto r = remove_tree(share, child_path(path, d.name)); !r) return r;
    }
    for (const auto& f : files) {
        const std::string p = child_path(path, f.name);
        // A folder in this list is a reparse point, such as a link to a folder. It needs rmdir to
        // go, but its content was not entered.
        auto r = f.is_dir() ? c->rmdir(share, p) : c->unlink(share, p);
        if (!r) return std::unexpected(failed(r.error(), Class::Write));
    }
    // The share root can be emptied but not removed. remove() does not get here with an empty
    // path, because file_path() refuses it.
    if (path.empty()) return {};
    if (auto r = c->rmdir(share, path); !r) return std::unexpected(failed(r.error(), Class::Write));
    return {};
}

pp::PluginResult<void> SmbPlugin::remove(const std::string& path, bool recursive) {
    ZORVIK_TRY(close_cached_writer());
    close_cached_reader();
    ZORVIK_TRY_ASSIGN(auto fp, file_path(path, PluginErrorKind::Unsupported, "cannot remove shares"));
    memory_.changed(pp::normalize_vfs_path(path), true);
    ZORVIK_TRY_ASSIGN(auto c, connect_share(fp.first));
    if (recursive) return remove_tree(fp.first, fp.second);
    // The client reports success for a file deletion of a folder without
    // deleting anything, so the kind of entry is asked first.
    auto what = c->stat(fp.first, fp.second);
    // Classed as a write although stat only reads: the request as a whole is a change, so a denial
    // is reported as ReadOnly.
    if (!what) return std::unexpected(failed(what.error(), Class::Write));
    if (!what->is_dir()) {
        if (auto r = c->unlink(fp.first, fp.second); !r) return std::unexpected(failed(r.error(), Class::Write));
        return {};
    }
    if (auto d = c->rmdir(fp.first, fp.second); !d) return std::unexpected(failed(d.error(), Class::Write));
    return {};
}

pp::PluginResult<std::string> SmbPlugin::read_once(const std::string& path, std::uint64_t cap) {
    ZORVIK_TRY_ASSIGN(auto fp, file_path(path, PluginErrorKind::NotADirectory, "not a file path"));
    // A cached writer on this file is finished first, so that the read sees its bytes. Writers on
    // other files stay open.
    ZORVIK_TRY(close_cached_writer_for(fp.first, fp.second));
    ZORVIK_TRY_ASSIGN(auto c, connect_share(fp.first));
    // Uses a handle of its own and leaves the cached reader alone, so a small read does not
    // disturb a ranged one in progress.
    auto h = c->open_read(fp.first, fp.second);
    if (!h) return std::unexpected(failed(h.error(), Class::Read));
    // Past the cap one byte more is asked for, which is enough to refuse
    // the file without holding more of it.
    std::string bytes, piece;
    std::optional<SmbFailure> err;
    for (;;) {
        // With a cap of 10, room is 10 and 11 bytes are asked for. A file of 10 gives a short
        // piece and passes; a longer one gives 11 and is refused below. For an unlimited cap the
        // extra byte is left off, because kAll + 1 would wrap to 0 and ask for nothing.
        const std::uint64_t room = cap - std::min<std::uint64_t>(cap, bytes.size());
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kTransferPiece, room == kAll ? room : room + 1));
        if (auto r = c->read_at(*h, bytes.size(), want, piece); !r) {
            err = r.error();
            break;
        }
        bytes += piece;
        // A piece shorter than asked marks the end of the file. A file of exactly 4 MiB read
        // without a cap takes a second read that returns nothing.
        if (piece.size() < want || bytes.size() > cap) break;
    }
    // Closed before the outcome is looked at, so no path out of the loop leaves the handle open. A
    // read error is reported ahead of a close error.
    auto closed = c->close(*h);
    if (err) return std::unexpected(failed(*err, Class::Read));
    if (!closed) return std::unexpected(failed(closed.error(), Class::Read));
    if (bytes.size() > cap)
        return refuse(PluginErrorKind::TooLarge, fmt::format("{} is larger than the cap of {} bytes", path, cap));
    return bytes;
}

pp::PluginResult<std::string> SmbPlugin::read(const std::string& path, std::uint64_t cap) {
    return reading([&] { return read_once(path, cap); });
}

pp::PluginResult<void> SmbPlugin::write(const std::string& path, std::string data) {
    ZORVIK_TRY(close_cached_writer());
    close_cached_reader();
    ZORVIK_TRY_ASSIGN(auto fp, file_path(path, PluginErrorKind::NotADirectory, "not a file path"));
    memory_.changed(pp::normalize_vfs_path(path), false);
    ZORVIK_TRY_ASSIGN(auto c, connect_share(fp.first));
    // Replaces the whole file over a handle that lives only in this call; writer_ stays empty, and
    // a later write_chunk() opens its own.
    auto h = c->open_write(fp.first, fp.second, 0, true);
    if (!h) return std::unexpected(failed(h.error(), Class::Write));
    if (auto r = c->write(*h, data); !r) {
        // After a failed write the handle is given up with discard(), not finish(), as there is no
        // complete file to finish.
        c->discard(*h);
        return std::unexpected(failed(r.error(), Class::Write));
    }
    // The write counts as done only when finish() succeeds too.
    if (auto r = c->finish(*h); !r) return std::unexpected(failed(r.error(), Class::Write));
    return {};
}

pp::PluginResult<pp::WireEntry> SmbPlugin::stat_once(const std::string& path) {
    ZORVIK_TRY_ASSIGN(auto fp, file_path(path, PluginErrorKind::NotADirectory, "not a file path"));
    // Finished first, so that the size reported includes what a cached writer on this file has
    // sent.
    ZORVIK_TRY(close_cached_writer_for(fp.first, fp.second));
    ZORVIK_TRY_ASSIGN(auto c, connect_share(fp.first));
    auto e = c->stat(fp.first, fp.second);
    if (!e) return std::unexpected(failed(e.error(), Class::Read));
    pp::WireEntry w = wire_entry(*e);
    auto slash = fp.second.rfind('/');
    // The name comes from the request path, not from the client's answer: "sub/a.txt" gives
    // "a.txt".
    w.name = slash == std::string::npos ? fp.second : fp.second.substr(slash + 1);
    return w;
}

pp::PluginResult<pp::WireEntry> SmbPlugin::stat(const std::string& path) {
    // The requests of one copy (is the target there, how large is the
    // source) are answered from the folder's listing while it is fresh.
    const std::string p = pp::normalize_vfs_path(path);
    pp::WireEntry known;
    // A long copy into one folder outlives its listing: the folder is listed
    // again rather than asked about name by name (the server scans the
    // whole folder for each name that is not there).
    auto relist = [&](const std::string& dir) { return !writer_ && list(dir).has_value(); };
    switch (memory_.lookup_or_relist(p, known, relist)) {
        case pp::ListingMemory::Known::Entry: return known;
        case pp::ListingMemory::Known::Missing:
            return refuse(PluginErrorKind::NotFound, fmt::format("{}: No such file or directory (os error 2)", path));
        case pp::ListingMemory::Known::Ask: break;
    }
    auto r = reading([&] { return stat_once(path); });
    // Only a found entry is learned; a failure, not found included, is left for the server to
    // answer again.
    if (r) memory_.learned(p, *r);
    return r;
}

pp::PluginResult<std::string> SmbPlugin::read_range(const std::string& path, std::uint64_t offset,
                                                    std::uint64_t length) {
    ZORVIK_TRY_ASSIGN(auto fp, file_path(path, PluginErrorKind::NotADirectory, "not a file path"));
    ZORVIK_TRY(close_cached_writer_for(fp.first, fp.second));
    // Opened before the length is looked at, so a zero-length range of a missing file still fails
    // instead of returning empty.
    ZORVIK_TRY_ASSIGN(auto rd, get_reader(fp.first, fp.second));
    std::string out;
    if (length == 0) return out;
    // One answer holds at most 64 MiB; for a longer range fewer bytes come back, and the caller
    // has to go by the size it received.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, 64uz * 1024 * 1024));
    if (auto r = client_->read_at(rd->handle, offset, want, out); !r) {
        // After a failed read the handle is not used again, and the next range opens the file
        // anew. The discard comes before the reset because rd points into reader_.
        client_->discard(rd->handle);
        reader_.reset();
        return std::unexpected(failed(r.error(), Class::Read));
    }
    return out;
}

pp::PluginResult<void> SmbPlugin::write_chunk(const std::string& path, std::uint64_t offset, std::string data) {
    ZORVIK_TRY_ASSIGN(auto fp, file_path(path, PluginErrorKind::NotADirectory, "not a file path"));
    close_cached_reader_for(fp.first, fp.second);
    memory_.changed(pp::normalize_vfs_path(path), false);
    // The writer stays open after this call so the next chunk can follow on it. It is finished by
    // a later request that closes the cached writer, or by the destructor.
    ZORVIK_TRY_ASSIGN(auto w, get_writer(fp.first, fp.second, offset));
    if (auto r = client_->write(w->handle, data); !r) {
        client_->discard(w->handle);
        writer_.reset();
        return std::unexpected(failed(r.error(), Class::Write));
    }
    // Moved on only after the write succeeded: offset 8388608 with 1048576 bytes makes 9437184 the
    // offset that continues this writer.
    w->next_offset = offset + data.size();
    return {};
}

pp::PluginResult<void> SmbPlugin::upload_local(const std::string& local_source, const std::string& destination,
                                               std::uint64_t offset, std::uint64_t length) {
    ZORVIK_TRY_ASSIGN(auto fp, file_path(destination, PluginErrorKind::NotADirectory, "not a file path"));
    // The local file is checked before the remote one is created or
    // truncated: a missing, unreadable or special source changes nothing.
    base::UniqueFd src(::open(local_source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!src) return std::unexpected(local_io_error("open", local_source, errno));
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return std::unexpected(local_io_error("open", local_source, errno));
    // O_NONBLOCK above keeps the open from hanging on a pipe that has no writer. Here pipes and
    // devices are turned away with EINVAL and folders with EISDIR, and for a regular file the flag
    // is then cleared.
    if (!S_ISREG(st.st_mode))
        return std::unexpected(local_io_error("open", local_source, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    ::fcntl(src.get(), F_SETFL, 0);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // With a size of 10 and offset 4, kAll becomes 6. An offset past the end gives 0 here and is
    // refused by the next check, which tests offset > size first so that size - offset cannot
    // wrap.
    if (length == kAll) length = size > offset ? size - offset : 0;
    if (offset > size || size - offset < length)
        return refuse(PluginErrorKind::Other, fmt::format("{}: local file shorter than expected", local_source));

    close_cached_reader_for(fp.first, fp.second);
    memory_.changed(pp::normalize_vfs_path(destination), false);
    // Large pieces go over several connections. The choice is made before get_writer(), so the
    // sequential writer is not opened for them here.
    if (parallel_.sessions > 1 && length > 1 && length >= parallel_.split_threshold)
        return upload_ranges(src.get(), local_source, fp.first, fp.second, offset, length, size);
    ZORVIK_TRY_ASSIGN(auto w, get_writer(fp.first, fp.second, offset));
    Writer* writer = w;
    // Gives up the remote handle and empties the cache, so that no later piece continues a broken
    // upload. The writer pointer is dead afterwards, which is why each use is followed by a
    // return.
    auto drop_writer = [&] {
        client_->discard(writer->handle);
        writer_.reset();
    };
    // At least one byte, so the buffer is valid for a length of 0. The loop is then skipped, but
    // get_writer() has already opened the target, and an empty local file becomes an empty remote
    // one.
    std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kTransferPiece, std::max<std::uint64_t>(length, 1))),
                       '\0');
    std::uint64_t sent = 0;
    while (sent < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, buffer.size()));
        std::size_t got = 0;
        int err = 0;
        if (!pread_full(src.get(), buffer.data(), want, offset + sent, got, err)) {
            drop_writer();
            return std::unexpected(local_io_error("read", local_source, err));
        }
        // The local file shrank after its size was taken.
        if (got < want) {
            drop_writer();
            return refuse(PluginErrorKind::Other, fmt::format("{}: local file shorter than expected", local_source));
        }
        if (auto r = client_->write(writer->handle, std::string_view(buffer.data(), got)); !r) {
            drop_writer();
            return std::unexpected(failed(r.error(), Class::Write));
        }
        sent += got;
        // Kept in step with each piece written, so that the next upload_local() call can continue
        // on the same writer.
        writer->next_offset += got;
    }
    // The piece that ends the file ends the copy: the remote file is closed
    // now, so that its last write reports its own failure. A whole file
    // written here has the size the server acknowledged write by write,
    // which answers the size check that follows.
    if (offset + length >= size) {
        if (auto r = close_cached_writer(); !r) return r;
        // Only when one call carried the whole file is sent its full size. The entry is learned
        // without a modification time, which is not known here.
        if (offset == 0) {
            const std::string p = pp::normalize_vfs_path(destination);
            pp::WireEntry w;
            w.name = std::string(pp::vfs_file_name(p));
            w.size = sent;
            w.mode = 0644;
            memory_.learned(p, w);
        }
    }
    return {};
}

pp::PluginResult<void> SmbPlugin::download_local(const std::string& source, const std::string& local_destination,
                                                 std::uint64_t offset, std::uint64_t length) {
    ZORVIK_TRY_ASSIGN(auto fp, file_path(source, PluginErrorKind::NotADirectory, "not a file path"));
    ZORVIK_TRY(close_cached_writer_for(fp.first, fp.second));
    // The remote file is opened before the local one, so a missing or unreadable source does not
    // create or truncate anything locally. The reader stays cached for the next piece.
    ZORVIK_TRY_ASSIGN(auto rd, get_reader(fp.first, fp.second));
    // Only the first piece may create or empty the file. A later one expects it to exist and fails
    // if it is gone, instead of making a new file with a hole at its start.
    const int flags = O_WRONLY | O_CLOEXEC | (offset == 0 ? O_CREAT | O_TRUNC : 0);
    base::UniqueFd out(::open(local_destination.c_str(), flags, 0666));
    if (!out) return std::unexpected(local_io_error("open", local_destination, errno));
    // The sequential loop below writes at the file's current position, so a later piece has to
    // start where the previous one ended.
    if (offset != 0 && ::lseek(out.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected(local_io_error("seek", local_destination, errno));
    // A download to the end of the file, length kAll, is not split: its size is not known here,
    // and ranges need a fixed end.
    if (parallel_.sessions > 1 && length != kAll && length > 1 && length >= parallel_.split_threshold) {
        auto r =
            download_ranges(rd->handle, out.get(), local_destination, source, fp.first, fp.second, offset, length);
        if (!r) {
            // What arrived is not taken for a copy: the local file ends
            // where this piece began.
            [[maybe_unused]] const int cut = ::ftruncate(out.get(), static_cast<off_t>(offset));
            return r;
        }
        if (int err = out.close(); err != 0) return std::unexpected(local_io_error("write", local_destination, err));
        return {};
    }
    // Held at kAll where offset + length would wrap: offset 100 with length kAll ends at kAll, and
    // the loop then stops at the end of the file.
    const std::uint64_t end = length > kAll - offset ? kAll : offset + length;
    std::uint64_t at = offset;
    std::string piece;
    while (at < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kTransferPiece));
        // The piece may come back shorter than asked, so what follows goes by piece.size(). On
        // failure the cached reader is given up, and bytes already written stay in the local file.
        if (auto r = client_->read_at(rd->handle, at, want, piece); !r) {
            client_->discard(rd->handle);
            reader_.reset();
            return std::unexpected(failed(r.error(), Class::Read));
        }
        std::size_t done = 0;
        // write() may take only part of the data, so it repeats from done. An interrupted call is
        // repeated, and a result of 0 is reported as EIO, since going on could loop forever.
        while (done < piece.size()) {
            ssize_t n = ::write(out.get(), piece.data() + done, piece.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(local_io_error("write", local_destination, n < 0 ? errno : EIO));
            done += static_cast<std::size_t>(n);
        }
        at += piece.size();
        if (piece.size() < want) break;
    }
    // Closing can report a write error that earlier calls did not, so its result is checked before
    // the download counts as done.
    if (int err = out.close(); err != 0) return std::unexpected(local_io_error("write", local_destination, err));
    // The host asks for what it listed: less means the file changed or the
    // transfer broke off, never a finished copy.
    if (length != kAll && at < end)
        return refuse(PluginErrorKind::Other,
                      fmt::format("download {}: short transfer: {} of {} bytes arrived", source, at - offset, length));
    return {};
}

}  // namespace zorvik::smbvane
