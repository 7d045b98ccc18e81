/*
 * Carries file system calls to a plugin process and turns its replies back into VFS results. Calls
 * check that their texts are UTF-8, build an Op and go through send(), which deals with
 * exceptions, error replies and replies of the wrong kind, so callers can unpack the expected
 * reply directly. Read streams are the only state kept here besides the process record: streams_,
 * guarded by streams_mutex_, maps the id given to the caller to the plugin's current id and to the
 * bytes delivered, so that a read can go on after the plugin restarts. Connections take their
 * secrets out of the arguments and keep them in the process record, from which fork_connection()
 * copies them.
 */
#include "zorvik/plugin_host/remote_vfs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <utility>

#include "zorvik/base/log.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/try.hpp"
#include "zorvik/plugin_protocol/wire.hpp"

namespace zorvik::plugin_host {

namespace {

constexpr std::string_view kTarget = "plugin_host";
constexpr std::uint64_t kFirstYear10000 = 253402300800ull;

// Texts cross the protocol as UTF-8 only; a plugin refuses a message with
// anything else whole, so such a name is refused here with a clear error.
vfs::VfsResult<void> require_utf8(std::initializer_list<std::string_view> texts) {
    for (std::string_view t : texts)
        if (!base::is_valid_utf8(t))
            return std::unexpected(vfs::VfsError(vfs::VfsErrorKind::Plugin,
                                            "cannot pass a name that is not valid UTF-8 to a plugin: " +
                                                base::display_lossy(t)));
    return {};
}

vfs::VfsResult<std::vector<proto::PackEntry>> pack_entries(const std::vector<vfs::PackSource>& sources) {
    std::vector<proto::PackEntry> out;
    out.reserve(sources.size());
    for (const auto& [local, name] : sources) {
        // Both the local path and the name inside the archive are checked; the first bad one ends
        // the whole call, so no partial list reaches a request.
        ZORVIK_TRY(require_utf8({local, name}));
        out.push_back(proto::PackEntry{local, name});
    }
    return out;
}

// Cuts by characters, not bytes: a byte of the form 10xxxxxx continues a character and is not
// counted. With "aéb" and n = 2 the loop counts 'a' and the first byte of 'é', passes over its
// second byte and stops at 'b', so three bytes remain and no character is split.
std::string first_chars(std::string_view text, std::size_t n) {
    std::string lossy = base::display_lossy(text);
    std::size_t count = 0, i = 0;
    for (; i < lossy.size(); ++i) {
        if ((static_cast<unsigned char>(lossy[i]) & 0xC0) != 0x80) {
            if (count == n) break;
            ++count;
        }
    }
    lossy.resize(i);
    return lossy;
}

}  // namespace

vfs::VfsError vfs_error_from_plugin(proto::PluginErrorKind kind, std::string message) {
    // The text comes from the plugin, so its length is limited before it becomes part of an error.
    message = truncate_with_ellipsis(std::move(message), 1024);
    using P = proto::PluginErrorKind;
    // The starting value also covers a kind that matches no case below, such as a number the enum
    // does not name.
    vfs::VfsErrorKind k = vfs::VfsErrorKind::Plugin;
    switch (kind) {
        case P::Other: k = vfs::VfsErrorKind::Plugin; break;
        case P::NotFound: k = vfs::VfsErrorKind::NotFound; break;
        case P::NotADirectory: k = vfs::VfsErrorKind::NotADirectory; break;
        case P::AlreadyExists: k = vfs::VfsErrorKind::AlreadyExists; break;
        case P::ReadOnly: k = vfs::VfsErrorKind::ReadOnly; break;
        case P::Unsupported: k = vfs::VfsErrorKind::SchemeNotImplemented; break;
        // TooLarge has no kind of its own on the VFS side; like Other it becomes Plugin, and only
        // the message tells them apart.
        case P::TooLarge: k = vfs::VfsErrorKind::Plugin; break;
        case P::PasswordRequired: k = vfs::VfsErrorKind::PasswordRequired; break;
        case P::WrongPassword: k = vfs::VfsErrorKind::WrongPassword; break;
        case P::PermissionDenied: k = vfs::VfsErrorKind::PermissionDenied; break;
    }
    return vfs::VfsError::plugin_answer(k, std::move(message));
}

// The limit counts bytes: a name of 4096 passes, one of 4097 does not. The explicit length 3 keeps
// the NUL in the set of refused characters; built from the literal alone, the view would end
// before it. Both kinds of slash are refused, so an accepted name is a single path component.
bool is_unsafe_entry_name(std::string_view name) {
    return name.empty() || name.size() > 4096 || name == "." || name == ".." ||
           name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

vfs::VfsEntry vfs_entry_from_wire(proto::WireEntry entry) {
    vfs::VfsEntry out;
    out.name = std::move(entry.name);
    out.size = entry.size;
    out.mode = entry.mode;
    out.is_dir = entry.is_dir;
    out.is_symlink = entry.is_symlink;
    // A missing time, or one at or past the bound, leaves mtime unset while the rest of the entry
    // is kept. The comparison also ensures that the unsigned value fits the signed cast.
    if (entry.mtime && *entry.mtime < kFirstYear10000)
        out.mtime = vfs::FileTime{static_cast<std::int64_t>(*entry.mtime), 0};
    return out;
}

// Position i of the mask stands for field i of the section. connect() applies it to the arguments
// by position, so both must keep the same order.
std::vector<bool> secret_field_mask(const ConnectionSpec& section) {
    std::vector<bool> mask;
    mask.reserve(section.fields.size());
    for (const FieldSpec& f : section.fields) mask.push_back(f.kind == FieldKind::Secret);
    return mask;
}

RemoteVfs::RemoteVfs(PluginProcessPtr process, std::string base_url, bool is_connection)
    : process_(std::move(process)), base_url_(std::move(base_url)), is_connection_(is_connection) {}

// Secrets are taken out of the arguments before add_process() receives them. With args {"host",
// "pw"} and the mask {false, true}, the process record gets {"host", ""} and the unlock password
// "pw". Arguments beyond the end of the mask are passed on unchanged.
std::shared_ptr<RemoteVfs> RemoteVfs::connect(PluginHost& host, std::string exe, std::vector<std::string> args,
                                              std::string base_url, const std::vector<bool>& secret_fields) {
    std::optional<std::string> secret;
    for (std::size_t i = 0; i < args.size() && i < secret_fields.size(); ++i) {
        if (!secret_fields[i]) continue;
        // An empty secret does not replace one found earlier; of several filled ones the last is
        // kept.
        if (!args[i].empty()) secret = std::move(args[i]);
        // The argument is blanked, not removed, so that the ones after it keep their positions.
        // Clearing also gives the moved-from string a definite value.
        args[i].clear();
    }
    auto record = host.add_process(std::move(exe), std::move(args));
    // Without a filled secret the record's password is not touched. It is set before the RemoteVfs
    // exists, hence before a request can go through it.
    if (secret) record->set_unlock_password(std::move(secret));
    return std::make_shared<RemoteVfs>(std::move(record), std::move(base_url), true);
}

// The archive path is the only argument, and the false flag makes fork_connection() return null
// for this object.
std::shared_ptr<RemoteVfs> RemoteVfs::open_archive(PluginHost& host, std::string exe, std::string archive_path) {
    auto record = host.add_process(std::move(exe), {std::move(archive_path)});
    return std::make_shared<RemoteVfs>(std::move(record), std::string{}, false);
}

// A successful return guarantees a reply of the expected kind. The callers rely on this when they
// dereference get_if() without a null check, so the kind passed here must match the one they
// unpack. The item_done pointer is not copied, so its target must live until this call returns.
vfs::VfsResult<proto::Reply> RemoteVfs::send(const proto::Op& op, proto::ReplyKind expected, const vfs::ProgressCallback& progress,
                                              const ItemDoneCallback* item_done) const {
    // The request holds its own reference: the record outlives a caller
    // that goes away meanwhile.
    PluginProcessPtr process = process_;
    vfs::VfsResult<proto::Reply> reply;
    try {
        // The options hold only a pointer to this function, so it is declared in the same scope as
        // the call and outlives it. It stays empty when the caller gave no callback or an empty
        // one, and the plugin process then gets a null pointer.
        RequestProgress forward;
        if (progress && *progress) forward = [progress](std::uint64_t done, const std::string& name) { (*progress)(done, name); };
        CallOptions options;
        options.progress = forward ? &forward : nullptr;
        options.item_done = item_done;
        // A job that stops has its plugin stop the request's work too.
        options.stop = vfs::StopScope::current();
        reply = process->call(op, options);
    } catch (const std::exception& e) {
        // An exception from the call becomes a Join error, so callers have only the result to
        // check.
        return std::unexpected(vfs::VfsError(vfs::VfsErrorKind::Join, e.what()));
    } catch (...) {
        return std::unexpected(vfs::VfsError(vfs::VfsErrorKind::Join, "unknown failure"));
    }
    if (!reply) return reply;
    // This has to come before the kind check, which would otherwise report an Error reply as
    // unexpected and lose the plugin's own kind and message.
    if (auto* err = reply->get_if<proto::Reply::Error>())
        return std::unexpected(vfs_error_from_plugin(err->kind, std::move(err->message)));
    if (reply->kind() != expected)
        return std::unexpected(vfs::VfsError(vfs::VfsErrorKind::Plugin, fmt::format("plugin returned an unexpected reply: {}",
                                                                          proto::reply_kind_name(reply->kind()))));
    return reply;
}

// Keeps only the entries: what list_checked() reports about dropped names, a cut listing or
// unreadable items is lost here.
vfs::VfsResult<std::vector<vfs::VfsEntry>> RemoteVfs::list(const std::string& path) {
    ZORVIK_TRY_ASSIGN(auto checked, list_checked(path));
    return std::move(checked.entries);
}

// Entries with unusable names are left out one by one instead of failing the listing, and their
// names are returned in dropped. The cut flag is taken from the count before that filtering, since
// dropped entries used up places too; a listing of exactly kMaxEntries also counts as cut.
vfs::VfsResult<vfs::CheckedListing> RemoteVfs::list_checked(const std::string& path) {
    ZORVIK_TRY(require_utf8({path}));
    ZORVIK_TRY_ASSIGN(auto reply, send(proto::Op::List{path}, proto::ReplyKind::Entries));
    auto& reply_entries = *reply.get_if<proto::Reply::Entries>();
    auto& wire = reply_entries.entries;
    vfs::CheckedListing out;
    out.unreadable = reply_entries.unreadable;
    // The reader keeps no more than this many entries of one listing.
    out.cut = wire.size() >= proto::kMaxEntries;
    out.entries.reserve(wire.size());
    for (proto::WireEntry& e : wire) {
        if (is_unsafe_entry_name(e.name)) {
            // The log gets at most 64 characters of the name, because it can be of any length; the
            // dropped list below takes it whole.
            log::warn(kTarget, "dropping plugin listing entry with an unsafe name", {{"name", first_chars(e.name, 64)}});
            out.dropped.push_back(base::display_lossy(e.name));
            continue;
        }
        out.entries.push_back(vfs_entry_from_wire(std::move(e)));
    }
    return out;
}

vfs::VfsResult<void> RemoteVfs::mkdir(const std::string& path) {
    ZORVIK_TRY(require_utf8({path}));
    ZORVIK_TRY(send(proto::Op::Mkdir{path}, proto::ReplyKind::Ok));
    return {};
}

vfs::VfsResult<void> RemoteVfs::rename(const std::string& from, const std::string& to) {
    ZORVIK_TRY(require_utf8({from, to}));
    ZORVIK_TRY(send(proto::Op::Rename{from, to}, proto::ReplyKind::Ok));
    return {};
}

vfs::VfsResult<void> RemoteVfs::remove(const std::string& path, bool recursive) {
    ZORVIK_TRY(require_utf8({path}));
    ZORVIK_TRY(send(proto::Op::Remove{path, recursive}, proto::ReplyKind::Ok));
    return {};
}

vfs::VfsResult<void> RemoteVfs::trash(const std::string& path) {
    ZORVIK_TRY(require_utf8({path}));
    ZORVIK_TRY(send(proto::Op::Trash{path}, proto::ReplyKind::Ok));
    return {};
}

// The cap travels with the request, so it is the plugin that applies it while reading.
vfs::VfsResult<std::string> RemoteVfs::read(const std::string& path, std::uint64_t cap) {
    ZORVIK_TRY(require_utf8({path}));
    ZORVIK_TRY_ASSIGN(auto reply, send(proto::Op::Read{path, cap}, proto::ReplyKind::Bytes));
    return std::move(reply.get_if<proto::Reply::Bytes>()->data);
}

vfs::VfsResult<void> RemoteVfs::write(const std::string& path, std::string data) {
    ZORVIK_TRY(require_utf8({path}));
    ZORVIK_TRY(send(proto::Op::Write{path, std::move(data)}, proto::ReplyKind::Ok));
    return {};
}

vfs::Capabilities RemoteVfs::capabilities() const { return process_->capabilities(); }

vfs::VfsResult<std::string> RemoteVfs::read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    ZORVIK_TRY(require_utf8({path}));
    ZORVIK_TRY_ASSIGN(auto reply, send(proto::Op::ReadRange{path, offset, length}, proto::ReplyKind::Bytes));
    return std::move(reply.get_if<proto::Reply::Bytes>()->data);
}

vfs::VfsResult<void> RemoteVfs::write_chunk(const std::string& path, std::uint64_t offset, std::string data) {
    ZORVIK_TRY(require_utf8({path}));
    ZORVIK_TRY(send(proto::Op::WriteChunk{path, offset, std::move(data)}, proto::ReplyKind::Ok));
    return {};
}

// The id returned here remains the caller's handle for the life of the stream. At first it equals
// the plugin's id; after a reopening only plugin_id in the table changes, so the caller does not
// notice. The lock is taken after the request and is not held while the plugin works.
vfs::VfsResult<std::uint64_t> RemoteVfs::open_read_stream(const std::string& path) {
    ZORVIK_TRY(require_utf8({path}));
    ZORVIK_TRY_ASSIGN(auto reply, send(proto::Op::OpenReadStream{path}, proto::ReplyKind::StreamId));
    const std::uint64_t id = reply.get_if<proto::Reply::StreamId>()->stream_id;
    // The start count after the request: that of the process that opened it.
    std::lock_guard lock(streams_mutex_);
    streams_[id] = OpenStream{path, id, process_->starts()};
    return id;
}

// Returns the next bytes, or an empty string at the end. It works on a copy of the table entry so
// that the lock is not held during requests, and writes the copy back with save(). Calls for one
// stream must therefore not overlap: each would count from the same state and the later save would
// win.
vfs::VfsResult<std::string> RemoteVfs::read_stream_next(std::uint64_t stream_id) {
    std::optional<OpenStream> known;
    {
        std::lock_guard lock(streams_mutex_);
        if (auto it = streams_.find(stream_id); it != streams_.end()) known = it->second;
    }
    if (!known) {
        // An id that is not in the table, for example after the end was reached, goes to the
        // plugin unchanged, without the reopening below.
        ZORVIK_TRY_ASSIGN(auto reply, send(proto::Op::ReadStreamNext{stream_id}, proto::ReplyKind::Bytes));
        return std::move(reply.get_if<proto::Reply::Bytes>()->data);
    }
    OpenStream s = *known;
    auto save = [&] {
        std::lock_guard lock(streams_mutex_);
        streams_[stream_id] = s;
    };
    vfs::VfsResult<proto::Reply> reply;
    // An old stream id means nothing to a new process, so it is not sent there. In that case reply
    // keeps its default value, which tests as success; the comparison of starts in the next
    // condition is what keeps it from being used as data.
    if (s.starts == process_->starts()) reply = send(proto::Op::ReadStreamNext{s.plugin_id}, proto::ReplyKind::Bytes);
    // Replaced: a new process answered, or the one that held the stream was
    // stopped when its connection broke.
    if (s.starts != process_->starts() || (!reply && !process_->has_process())) {
        // The process that held the stream is gone: a stream only reads, so
        // it is opened again (once) and the bytes delivered are skipped.
        if (s.reopened) return std::unexpected(reply ? vfs::VfsError(vfs::VfsErrorKind::Plugin, "plugin connection lost")
                                                     : reply.error());
        log::warn(kTarget, "plugin restarted during a read stream; opening it again", {{"delivered", std::to_string(s.delivered)}});
        // Set before the attempt, so that a failed reopening also uses up the only one allowed.
        s.reopened = true;
        auto opened = send(proto::Op::OpenReadStream{s.path}, proto::ReplyKind::StreamId);
        if (!opened) {
            // Stores the used-up attempt; a later call that finds the process replaced then
            // returns an error instead of trying again.
            save();
            return std::unexpected(opened.error());
        }
        s.plugin_id = opened->get_if<proto::Reply::StreamId>()->stream_id;
        // Read after the request, because sending it may be what started the new process.
        s.starts = process_->starts();
        std::uint64_t skipped = 0;
        // Reads from the start of the file until the bytes already delivered are passed. With 10
        // delivered and chunks of 4, need goes 10, 6, 2; the third chunk is longer than 2, loses
        // its first two bytes, and the other two are returned. The loop goes on only while a chunk
        // is no longer than need, so skipped never passes delivered and the subtraction cannot
        // wrap.
        for (;;) {
            reply = send(proto::Op::ReadStreamNext{s.plugin_id}, proto::ReplyKind::Bytes);
            if (!reply) break;
            std::string& data = reply->get_if<proto::Reply::Bytes>()->data;
            const std::uint64_t need = s.delivered - skipped;
            // A chunk that ends exactly at the old position is skipped whole and another is read,
            // since returning it trimmed to nothing would look like the end of the stream. An
            // empty chunk is accepted only when nothing is left to skip: that is the real end.
            if (data.size() > need || (data.empty() && need == 0)) {
                data.erase(0, static_cast<std::size_t>(need));
                break;
            }
            // The stream is now shorter than what the caller already holds, so there is no
            // position to continue from.
            if (data.empty()) {
                save();
                return std::unexpected(vfs::VfsError(vfs::VfsErrorKind::Plugin,
                                                     "the reopened read stream ended before the bytes already read"));
            }
            skipped += data.size();
        }
    }
    if (!reply) {
        // The entry stays in the table after an error, so close_read_stream() can still find the
        // plugin's current id.
        save();
        return std::unexpected(reply.error());
    }
    std::string data = std::move(reply->get_if<proto::Reply::Bytes>()->data);
    // Counts what the caller receives, after any trimming, because this is the distance to skip if
    // the stream has to be opened again.
    s.delivered += data.size();
    if (data.empty()) {
        // An ended stream is closed by the plugin.
        std::lock_guard lock(streams_mutex_);
        streams_.erase(stream_id);
    } else {
        save();
    }
    return data;
}

// The table supplies the plugin's id, which differs from the caller's once a stream was reopened.
// The entry is removed before the request, so it is gone even if the plugin answers with an error,
// and the lock is released before sending.
vfs::VfsResult<void> RemoteVfs::close_read_stream(std::uint64_t stream_id) {
    std::uint64_t plugin_id = stream_id;
    {
        std::lock_guard lock(streams_mutex_);
        if (auto it = streams_.find(stream_id); it != streams_.end()) {
            plugin_id = it->second.plugin_id;
            streams_.erase(it);
        }
    }
    ZORVIK_TRY(send(proto::Op::CloseReadStream{plugin_id}, proto::ReplyKind::Ok));
    return {};
}

vfs::VfsResult<void> RemoteVfs::pack(const std::string& dest, const std::vector<vfs::PackSource>& sources, std::int32_t level,
                                const std::string& password, std::uint64_t volume_size, bool encrypt_names,
                                vfs::ProgressCallback progress) {
    ZORVIK_TRY(require_utf8({dest, password}));
    ZORVIK_TRY_ASSIGN(auto entries, pack_entries(sources));
    proto::Op::Pack op;
    op.destination = dest;
    op.entries = std::move(entries);
    op.password = password;
    op.volume_size = volume_size;
    op.level = level;
    // The same test as in send(): the plugin is told to report progress exactly when there is a
    // callback to receive it.
    op.progress = progress && *progress;
    op.encrypt_names = encrypt_names;
    ZORVIK_TRY(send(op, proto::ReplyKind::Ok, progress));
    return {};
}

vfs::VfsResult<vfs::VfsEntry> RemoteVfs::stat(const std::string& path) {
    ZORVIK_TRY(require_utf8({path}));
    ZORVIK_TRY_ASSIGN(auto reply, send(proto::Op::Stat{path}, proto::ReplyKind::Entry));
    return vfs_entry_from_wire(std::move(reply.get_if<proto::Reply::Entry>()->entry));
}

vfs::VfsResult<vfs::TreeStats> RemoteVfs::stat_tree(const std::string& path) {
    // Checked first, so that a plugin without this ability gets no request and the caller sees a
    // not-implemented error.
    if (!capabilities().can_stat_tree) return std::unexpected(vfs::VfsError::not_implemented("stat_tree not supported"));
    ZORVIK_TRY(require_utf8({path}));
    ZORVIK_TRY_ASSIGN(auto reply, send(proto::Op::StatTree{path}, proto::ReplyKind::TreeStats));
    return reply.get_if<proto::Reply::TreeStats>()->stats;
}

vfs::VfsResult<void> RemoteVfs::add_local(const std::vector<vfs::PackSource>& sources, vfs::ProgressCallback progress) {
    if (!capabilities().can_add_local) return std::unexpected(vfs::VfsError::not_implemented("add_local not supported"));
    ZORVIK_TRY_ASSIGN(auto entries, pack_entries(sources));
    proto::Op::AddLocal op;
    op.entries = std::move(entries);
    op.progress = progress && *progress;
    ZORVIK_TRY(send(op, proto::ReplyKind::Ok, progress));
    return {};
}

// The password is stored only after the plugin accepted it, so a wrong one does not replace the
// password already in the record. The request takes a copy because the string is still needed for
// that.
vfs::VfsResult<void> RemoteVfs::unlock(std::string password) {
    ZORVIK_TRY(require_utf8({password}));
    ZORVIK_TRY(send(proto::Op::Unlock{password}, proto::ReplyKind::Ok));
    process_->set_unlock_password(std::move(password));
    return {};
}

std::optional<vfs::PluginSpawnInfo> RemoteVfs::plugin_spawn_info() const { return process_->spawn_info(); }

// Builds a second process record with the same program, arguments and options, so the two
// connections do not share a process. The arguments had their secrets blanked in connect(), so the
// password has to be copied separately; capabilities are copied as well. Returns null for an
// archive, which callers must handle.
std::shared_ptr<vfs::Vfs> RemoteVfs::fork_connection() const {
    if (!is_connection_) return nullptr;
    auto record = PluginProcess::create(process_->exe(), process_->args(), process_->options());
    record->set_capabilities(process_->capabilities());
    record->set_unlock_password(process_->unlock_password());
    return std::make_shared<RemoteVfs>(std::move(record), base_url_, true);
}

// Both paths go to the plugin, which moves the bytes itself; they appear neither in the request
// nor in the Ok reply.
vfs::VfsResult<void> RemoteVfs::upload_local(const std::string& local_src, const std::string& dest, std::uint64_t offset,
                                        std::uint64_t length) {
    ZORVIK_TRY(require_utf8({local_src, dest}));
    ZORVIK_TRY(send(proto::Op::UploadLocal{local_src, dest, offset, length}, proto::ReplyKind::Ok));
    return {};
}

vfs::VfsResult<void> RemoteVfs::download_local(const std::string& src, const std::string& local_dest,
                                          std::uint64_t offset, std::uint64_t length) {
    ZORVIK_TRY(require_utf8({src, local_dest}));
    ZORVIK_TRY(send(proto::Op::DownloadLocal{src, local_dest, offset, length}, proto::ReplyKind::Ok));
    return {};
}

// Outcomes arrive through done while the request runs, and the return value covers the batch as a
// whole. Success means that done was called once for every item, though single items may have
// failed. An empty batch is still sent and succeeds on an Ok reply.
vfs::VfsResult<void> RemoteVfs::download_batch(const std::vector<vfs::LocalDownload>& items,
                                               const vfs::DownloadOutcome& done) {
    if (!capabilities().can_download_batch)
        return std::unexpected(vfs::VfsError::not_implemented("download_batch not supported"));
    // Creating files is a separate ability, so it is required only if at least one item asks for
    // it.
    const bool creates = std::any_of(items.begin(), items.end(), [](const auto& i) { return i.create; });
    if (creates && !capabilities().can_create_batch_files)
        return std::unexpected(vfs::VfsError::not_implemented("the plugin does not create the files of a batch"));
    proto::Op::DownloadBatch op;
    op.items.reserve(items.size());
    for (const auto& item : items) {
        // One name that is not UTF-8 refuses the whole batch, before anything is sent and before
        // done is called.
        ZORVIK_TRY(require_utf8({item.source, item.local_destination, item.publish_as}));
        op.items.push_back(proto::DownloadItem{
            .source = item.source,
            .local_destination = item.local_destination,
            .create = item.create,
            .mode = item.mode,
            .size = item.size,
            .mtime_secs = item.mtime ? std::optional(item.mtime->secs) : std::nullopt,
            .mtime_nanos = item.mtime ? item.mtime->nanos : 0,
            .publish_as = item.publish_as,
            .replace = item.replace,
        });
    }
    // Each item is told of once, whatever the plugin sends.
    std::vector<bool> told(items.size(), false);
    // The index comes from the plugin, so it is checked before it is used; repeated reports are
    // ignored. For three items and reports 0, 0, 2, 5, done runs for 0 and 2 only, and item 1
    // makes the check after the request fail. The captures by reference are valid because send()
    // returns before these locals end.
    const ItemDoneCallback forward = [&](const proto::PluginMessage::ItemDone& d) {
        if (d.index >= items.size() || told[d.index]) return;
        told[d.index] = true;
        if (d.failed)
            done(d.index, std::unexpected(vfs_error_from_plugin(d.kind, d.message)));
        else
            done(d.index, {});
    };
    // If the request itself fails, this returns at once: outcomes already passed to done stand,
    // and the remaining items get none.
    ZORVIK_TRY(send(op, proto::ReplyKind::Ok, nullptr, &forward));
    if (std::find(told.begin(), told.end(), false) != told.end())
        return std::unexpected(vfs::VfsError(vfs::VfsErrorKind::Plugin, "the plugin left items of the batch unanswered"));
    return {};
}

}  // namespace zorvik::plugin_host
