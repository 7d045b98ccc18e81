/*
 * Turns plugin messages into Cap'n Proto frames and back, and moves those frames over a socket or
 * through memory. Going out, a message is built into a Cap'n Proto builder, a segment table is put
 * in front of its segments, and the whole is sent or returned as a string. Coming in, one framing
 * routine serves a plain descriptor, a buffered reader and a byte string, each supplying its own
 * read function; it checks the claimed sizes, loads the body and decodes it into owned values. The
 * decoders throw on bad input, and a single function turns those throws into error results. Two
 * thread-local values are shared: the size of the message being decoded, and whether the last wait
 * for the peer was short.
 */
#include "zorvik/plugin_protocol/wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "plugin_protocol.capnp.h"
#include "zorvik/base/bytes.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::plugin_protocol {

namespace s = schema;

ProtocolError ProtocolError::os(int err) { return {Kind::Os, err, base::os_error_text(err)}; }
ProtocolError ProtocolError::decode(std::string message) { return {Kind::Decode, 0, std::move(message)}; }
ProtocolError ProtocolError::unexpected_eof() { return {Kind::UnexpectedEof, 0, std::string(kUnexpectedEofText)}; }
ProtocolError ProtocolError::write_zero() { return {Kind::WriteZero, 0, std::string(kWriteZeroText)}; }
// The count is in Cap'n Proto words of 8 bytes, not in bytes, and so is the limit in the text.
ProtocolError ProtocolError::too_large(std::uint64_t words) {
    return {Kind::TooLarge, 0, fmt::format("message too large: {} words (limit {})", words, kMaxMessageWords)};
}
// A read or send that runs into the limit set by set_socket_timeouts fails with EAGAIN, which
// arrives here as an Os error. Both names are tested because POSIX lets them differ.
bool ProtocolError::timed_out() const { return kind == Kind::Os && (os_error == EAGAIN || os_error == EWOULDBLOCK); }

namespace {

// ---------------------------------------------------------------- encoding

capnp::Text::Reader as_text(const std::string& s) { return capnp::Text::Reader(s.data(), s.size()); }

// Borrows the string's storage, as as_text does. The setter that takes the reader copies the bytes
// into the message, so the string only has to live until that call returns.
capnp::Data::Reader as_data(const std::string& s) {
    return capnp::Data::Reader(reinterpret_cast<const kj::byte*>(s.data()), s.size());
}

// A missing mtime is sent as hasMtime false with the value 0, so the flag alone tells it apart
// from a real time of 0. read_entry relies on the same rule.
void fill_entry(s::WireEntry::Builder b, const WireEntry& e) {
    b.setIsDir(e.is_dir);
    b.setIsSymlink(e.is_symlink);
    b.setHasMtime(e.mtime.has_value());
    b.setMode(e.mode);
    b.setSize(e.size);
    b.setMtime(e.mtime.value_or(0));
    b.setName(as_text(e.name));
}

// The list must already have been initialised with entries.size() elements, because a Cap'n Proto
// list cannot grow after that.
void fill_pack_entries(capnp::List<s::PackEntry>::Builder list, const std::vector<PackEntry>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto b = list[static_cast<unsigned>(i)];
        b.setLocalPath(as_text(entries[i].local_path));
        b.setArchiveName(as_text(entries[i].archive_name));
    }
}

// Op is a variant here and a union on the wire. Each branch sets or initialises exactly one union
// member, and that call also records which member is active.
void fill_op(s::Request::Op::Builder b, const Op& op) {
    std::visit(
        [&b](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Op::List>) {
                b.setList(as_text(m.path));
            } else if constexpr (std::is_same_v<T, Op::Mkdir>) {
                b.setMkdir(as_text(m.path));
            } else if constexpr (std::is_same_v<T, Op::Rename>) {
                auto p = b.initRename();
                p.setFrom(as_text(m.from));
                p.setTo(as_text(m.to));
            } else if constexpr (std::is_same_v<T, Op::Remove>) {
                auto p = b.initRemove();
                p.setPath(as_text(m.path));
                p.setRecursive(m.recursive);
            } else if constexpr (std::is_same_v<T, Op::Trash>) {
                b.setTrash(as_text(m.path));
            } else if constexpr (std::is_same_v<T, Op::Read>) {
                auto p = b.initRead();
                p.setPath(as_text(m.path));
                p.setCap(m.cap);
            } else if constexpr (std::is_same_v<T, Op::Write>) {
                auto p = b.initWrite();
                p.setPath(as_text(m.path));
                p.setData(as_data(m.data));
            } else if constexpr (std::is_same_v<T, Op::QueryCaps>) {
                // There is no payload, but the call is still needed: it is what selects this
                // member of the union. Without it the message would carry the default member
                // instead.
                b.setQueryCaps();
            } else if constexpr (std::is_same_v<T, Op::Render>) {
                auto p = b.initRender();
                p.setInputSegment(as_text(m.input_segment));
                p.setInputLength(m.input_length);
                p.setOutputSegment(as_text(m.output_segment));
                p.setOutputCapacity(m.output_capacity);
                p.setFrameLimit(m.frame_limit);
                p.setInputCut(m.input_cut);
                p.setFirstFrame(m.first_frame);
                p.setAnimationBudget(m.animation_budget);
            } else if constexpr (std::is_same_v<T, Op::ReadRange>) {
                auto p = b.initReadRange();
                p.setPath(as_text(m.path));
                p.setOffset(m.offset);
                p.setLength(m.length);
            } else if constexpr (std::is_same_v<T, Op::WriteChunk>) {
                auto p = b.initWriteChunk();
                p.setPath(as_text(m.path));
                p.setOffset(m.offset);
                p.setData(as_data(m.data));
            } else if constexpr (std::is_same_v<T, Op::Pack>) {
                auto p = b.initPack();
                p.setDestination(as_text(m.destination));
                p.setLevel(m.level);
                p.setEncryptNames(m.encrypt_names);
                p.setProgress(m.progress);
                p.setVolumeSize(m.volume_size);
                // The element count is fixed by initEntries before the helper fills the slots, so
                // it has to come from the same vector.
                fill_pack_entries(p.initEntries(static_cast<unsigned>(m.entries.size())), m.entries);
                p.setPassword(as_text(m.password));
            } else if constexpr (std::is_same_v<T, Op::Unlock>) {
                b.setUnlock(as_text(m.password));
            } else if constexpr (std::is_same_v<T, Op::Stat>) {
                b.setStat(as_text(m.path));
            } else if constexpr (std::is_same_v<T, Op::OpenReadStream>) {
                b.setOpenReadStream(as_text(m.path));
            } else if constexpr (std::is_same_v<T, Op::ReadStreamNext>) {
                b.setReadStreamNext(m.stream_id);
            } else if constexpr (std::is_same_v<T, Op::CloseReadStream>) {
                b.setCloseReadStream(m.stream_id);
            } else if constexpr (std::is_same_v<T, Op::UploadLocal>) {
                auto p = b.initUploadLocal();
                p.setLocalSource(as_text(m.local_source));
                p.setDestination(as_text(m.destination));
                p.setOffset(m.offset);
                p.setLength(m.length);
            } else if constexpr (std::is_same_v<T, Op::DownloadLocal>) {
                auto p = b.initDownloadLocal();
                p.setSource(as_text(m.source));
                p.setLocalDestination(as_text(m.local_destination));
                p.setOffset(m.offset);
                p.setLength(m.length);
            } else if constexpr (std::is_same_v<T, Op::StatTree>) {
                b.setStatTree(as_text(m.path));
            } else if constexpr (std::is_same_v<T, Op::AddLocal>) {
                auto p = b.initAddLocal();
                p.setProgress(m.progress);
                fill_pack_entries(p.initEntries(static_cast<unsigned>(m.entries.size())), m.entries);
            } else if constexpr (std::is_same_v<T, Op::DownloadBatch>) {
                auto list = b.initDownloadBatch().initItems(static_cast<unsigned>(m.items.size()));
                for (std::size_t i = 0; i < m.items.size(); ++i) {
                    auto item = list[static_cast<unsigned>(i)];
                    item.setSource(as_text(m.items[i].source));
                    item.setLocalDestination(as_text(m.items[i].local_destination));
                    item.setCreate(m.items[i].create);
                    item.setMode(m.items[i].mode);
                    item.setSize(m.items[i].size);
                    // The same split into flag and value as in fill_entry. The nanoseconds are
                    // sent as they are, whether or not there are seconds.
                    item.setHasMtime(m.items[i].mtime_secs.has_value());
                    item.setMtimeSecs(m.items[i].mtime_secs.value_or(0));
                    item.setMtimeNanos(m.items[i].mtime_nanos);
                    // An empty name leaves the field unset, which saves the word that even an
                    // empty text would take for its terminator.
                    if (!m.items[i].publish_as.empty()) item.setPublishAs(as_text(m.items[i].publish_as));
                    item.setReplace(m.items[i].replace);
                }
            } else {
                // The condition depends on T, so it fails only when the visitor is instantiated
                // for a kind with no branch above. A new Op kind therefore stops the build here
                // until it is encoded.
                static_assert(sizeof(T) == 0, "every Op kind is encoded");
            }
        },
        op.value);
}

// Mirrors fill_op for replies: one branch per kind, each selecting one union member. read_reply
// must be kept in step with it.
void fill_reply(s::Response::Reply::Builder b, const Reply& reply) {
    std::visit(
        [&b](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Reply::Ok>) {
                b.setOk();
            } else if constexpr (std::is_same_v<T, Reply::Error>) {
                auto p = b.initError();
                // Sent as a plain 16-bit number. The receiver refuses a value above
                // kMaxPluginErrorKind, so a new kind is only accepted once that bound covers it at
                // the other end.
                p.setKind(static_cast<std::uint16_t>(m.kind));
                p.setMessage(as_text(m.message));
            } else if constexpr (std::is_same_v<T, Reply::Entries>) {
                auto list = b.initEntries(static_cast<unsigned>(m.entries.size()));
                for (std::size_t i = 0; i < m.entries.size(); ++i) fill_entry(list[static_cast<unsigned>(i)], m.entries[i]);
            } else if constexpr (std::is_same_v<T, Reply::Bytes>) {
                b.setBytes(as_data(m.data));
            } else if constexpr (std::is_same_v<T, Reply::Caps>) {
                auto p = b.initCaps();
                const auto& c = m.caps;
                p.setCanWrite(c.can_write);
                p.setCanTrash(c.can_trash);
                p.setUnixPerms(c.unix_perms);
                p.setCanMkdir(c.can_mkdir);
                p.setCanWriteChunk(c.can_write_chunk);
                p.setLocked(c.locked);
                p.setCanReadRange(c.can_read_range);
                p.setCanReadStream(c.can_read_stream);
                p.setCanLocalTransfer(c.can_local_transfer);
                p.setCanStatTree(c.can_stat_tree);
                p.setCanAddLocal(c.can_add_local);
                p.setCanDownloadBatch(c.can_download_batch);
                p.setCanCreateBatchFiles(c.can_create_batch_files);
            } else if constexpr (std::is_same_v<T, Reply::Rendered>) {
                b.setRendered(m.bytes_written);
            } else if constexpr (std::is_same_v<T, Reply::Entry>) {
                fill_entry(b.initEntry(), m.entry);
            } else if constexpr (std::is_same_v<T, Reply::StreamId>) {
                b.setStreamId(m.stream_id);
            } else if constexpr (std::is_same_v<T, Reply::TreeStats>) {
                auto p = b.initTreeStats();
                p.setByteCount(m.stats.byte_count);
                p.setFileCount(m.stats.file_count);
            } else if constexpr (std::is_same_v<T, Reply::RenderedPart>) {
                b.setRenderedPart(m.bytes_written);
            } else {
                static_assert(sizeof(T) == 0, "every Reply kind is encoded");
            }
        },
        reply.value);
}

// Writes the whole message into the builder as its root. Cap'n Proto reports failures, such as a
// list or text too big for its format, by throwing kj::Exception, so both callers wrap this call
// in a try block.
void build(capnp::MessageBuilder& builder, const PluginMessage& message) {
    auto root = builder.initRoot<s::PluginMessage>();
    std::visit(
        [&root](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, PluginMessage::Hello>) {
                auto h = root.initHello();
                h.setProtocolVersion(m.protocol_version);
                h.setPluginId(as_text(m.plugin_id));
            } else if constexpr (std::is_same_v<T, PluginMessage::Request>) {
                auto r = root.initRequest();
                r.setRequestId(m.request_id);
                fill_op(r.getOp(), m.op);
            } else if constexpr (std::is_same_v<T, PluginMessage::Response>) {
                auto r = root.initResponse();
                r.setRequestId(m.request_id);
                fill_reply(r.getReply(), m.reply);
                // The unreadable value sits on the response and not inside the reply union, so
                // fill_reply, which is given only the union, cannot write it. read_root puts it
                // back the same way.
                if (const auto* e = m.reply.template get_if<Reply::Entries>()) r.setUnreadable(e->unreadable);
            } else if constexpr (std::is_same_v<T, PluginMessage::Progress>) {
                auto p = root.initProgress();
                p.setRequestId(m.request_id);
                p.setItemsDone(m.items_done);
                p.setItemName(as_text(m.item_name));
            } else if constexpr (std::is_same_v<T, PluginMessage::Cancel>) {
                root.initCancel().setRequestId(m.request_id);
            } else if constexpr (std::is_same_v<T, PluginMessage::ItemDone>) {
                auto p = root.initItemDone();
                p.setRequestId(m.request_id);
                p.setIndex(m.index);
                p.setFailed(m.failed);
                p.setKind(static_cast<std::uint16_t>(m.kind));
                p.setMessage(as_text(m.message));
            } else {
                static_assert(sizeof(T) == 0, "every message member is encoded");
            }
        },
        message.value);
}

// The segment table of the standard stream framing.
std::string segment_table(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
    std::string table;
    // The table stores the number of segments minus one, so the list must not be empty. It is not,
    // since build has already allocated a root by the time this is called.
    base::put_le32(table, static_cast<std::uint32_t>(segments.size() - 1));
    for (auto seg : segments) base::put_le32(table, static_cast<std::uint32_t>(seg.size()));
    // Pads the table to a multiple of 8 bytes so that the body starts on a word boundary. One
    // segment gives 4 + 4 = 8 bytes and needs nothing; two give 4 + 8 = 12 and get 4 more, making
    // 16.
    if (segments.size() % 2 == 0) base::put_le32(table, 0);
    return table;
}

// A view into the builder's memory, valid only while that builder lives and is not changed.
std::string_view segment_bytes(kj::ArrayPtr<const capnp::word> seg) {
    return {reinterpret_cast<const char*>(seg.begin()), seg.size() * sizeof(capnp::word)};
}

// ---------------------------------------------------------------- decoding

struct DecodeFailure {
    // Becomes the text of the Decode error that decode_segments returns.
    std::string message;
};

// Lets the read functions below return plain values instead of results. The throw must not leave
// decode_segments, which is where it is caught, so call these functions only from under it.
[[noreturn]] void fail(std::string message) { throw DecodeFailure{std::move(message)}; }

// Cap'n Proto does not check that text is UTF-8, so it is done here, once for every string field
// that is decoded. The result is a copy and does not depend on the message body.
std::string text(capnp::Text::Reader t) {
    if (!base::is_valid_utf8(std::string_view(t.cStr(), t.size()))) fail(std::string(kInvalidUtf8Text));
    return std::string(t.cStr(), t.size());
}

// Raw bytes, copied without any check on their content. Use this for file data, which need not be
// text.
std::string data(capnp::Data::Reader d) { return std::string(reinterpret_cast<const char*>(d.begin()), d.size()); }

WireEntry read_entry(s::WireEntry::Reader r) {
    WireEntry e;
    e.name = text(r.getName());
    // Without the flag the time stays empty, and whatever number the peer put in the mtime field
    // is ignored.
    if (r.getHasMtime()) e.mtime = r.getMtime();
    e.size = r.getSize();
    e.mode = r.getMode();
    e.is_dir = r.getIsDir();
    e.is_symlink = r.getIsSymlink();
    return e;
}

// Words of the message being decoded. A struct list whose elements take no
// room on the wire can claim millions of elements in a few bytes; a list
// claiming more elements than the message has words is refused, so what
// we decode stays in proportion to what was received.
thread_local std::uint64_t t_message_words = 0;

// Must run before a list is walked. In a message of 10 words a list of 10 elements passes and one
// of 11 is refused. A list whose elements take at least a word each cannot claim more elements
// than its message has words, so honest lists of that sort pass.
void check_list_count(std::size_t count) {
    if (count > t_message_words) {
        fail(fmt::format("list of {} elements in a message of {} words", count, t_message_words));
    }
}

std::vector<PackEntry> read_pack_entries(capnp::List<s::PackEntry>::Reader list) {
    check_list_count(list.size());
    std::vector<PackEntry> out;
    // The count is the peer's; room grows as elements are really decoded.
    out.reserve(std::min<std::size_t>(list.size(), kEntriesReserve));
    for (auto e : list) out.push_back(PackEntry{text(e.getLocalPath()), text(e.getArchiveName())});
    return out;
}

// The inverse of fill_op. Every string is copied and checked by text, so the returned Op owns its
// data and outlives the message body.
Op read_op(s::Request::Op::Reader r) {
    auto which = static_cast<std::uint16_t>(r.which());
    // The discriminant is whatever number the peer wrote, and Cap'n Proto hands it over unchecked.
    // A kind this build does not know is refused by number instead of being taken for another one.
    if (which > kMaxOpKind) fail(fmt::format("unknown Op kind {}", which));
    switch (r.which()) {
        case s::Request::Op::LIST: return Op::List{text(r.getList())};
        case s::Request::Op::MKDIR: return Op::Mkdir{text(r.getMkdir())};
        case s::Request::Op::RENAME: {
            auto p = r.getRename();
            return Op::Rename{text(p.getFrom()), text(p.getTo())};
        }
        case s::Request::Op::REMOVE: {
            auto p = r.getRemove();
            return Op::Remove{text(p.getPath()), p.getRecursive()};
        }
        case s::Request::Op::TRASH: return Op::Trash{text(r.getTrash())};
        case s::Request::Op::READ: {
            auto p = r.getRead();
            return Op::Read{text(p.getPath()), p.getCap()};
        }
        case s::Request::Op::WRITE: {
            auto p = r.getWrite();
            return Op::Write{text(p.getPath()), data(p.getData())};
        }
        case s::Request::Op::QUERY_CAPS: return Op::QueryCaps{};
        case s::Request::Op::RENDER: {
            auto p = r.getRender();
            return Op::Render{text(p.getInputSegment()), p.getInputLength(), text(p.getOutputSegment()),
                              p.getOutputCapacity(), p.getFrameLimit(), p.getInputCut(), p.getFirstFrame(),
                              p.getAnimationBudget()};
        }
        case s::Request::Op::READ_RANGE: {
            auto p = r.getReadRange();
            return Op::ReadRange{text(p.getPath()), p.getOffset(), p.getLength()};
        }
        case s::Request::Op::WRITE_CHUNK: {
            auto p = r.getWriteChunk();
            return Op::WriteChunk{text(p.getPath()), p.getOffset(), data(p.getData())};
        }
        case s::Request::Op::PACK: {
            auto p = r.getPack();
            Op::Pack pack;
            pack.destination = text(p.getDestination());
            pack.level = p.getLevel();
            pack.encrypt_names = p.getEncryptNames();
            pack.progress = p.getProgress();
            pack.volume_size = p.getVolumeSize();
            // Fields are read one after another, so the first bad one, here or inside an entry,
            // throws and the half-filled pack is dropped.
            pack.entries = read_pack_entries(p.getEntries());
            pack.password = text(p.getPassword());
            return pack;
        }
        case s::Request::Op::UNLOCK: return Op::Unlock{text(r.getUnlock())};
        case s::Request::Op::STAT: return Op::Stat{text(r.getStat())};
        case s::Request::Op::OPEN_READ_STREAM: return Op::OpenReadStream{text(r.getOpenReadStream())};
        case s::Request::Op::READ_STREAM_NEXT: return Op::ReadStreamNext{r.getReadStreamNext()};
        case s::Request::Op::CLOSE_READ_STREAM: return Op::CloseReadStream{r.getCloseReadStream()};
        case s::Request::Op::UPLOAD_LOCAL: {
            auto p = r.getUploadLocal();
            return Op::UploadLocal{text(p.getLocalSource()), text(p.getDestination()), p.getOffset(), p.getLength()};
        }
        case s::Request::Op::DOWNLOAD_LOCAL: {
            auto p = r.getDownloadLocal();
            return Op::DownloadLocal{text(p.getSource()), text(p.getLocalDestination()), p.getOffset(),
                                     p.getLength()};
        }
        case s::Request::Op::STAT_TREE: return Op::StatTree{text(r.getStatTree())};
        case s::Request::Op::ADD_LOCAL: {
            auto p = r.getAddLocal();
            return Op::AddLocal{read_pack_entries(p.getEntries()), p.getProgress()};
        }
        case s::Request::Op::DOWNLOAD_BATCH: {
            auto list = r.getDownloadBatch().getItems();
            // This list does not go through read_pack_entries, so it needs its own count check
            // before the reserve and the loop.
            check_list_count(list.size());
            Op::DownloadBatch batch;
            // Only a starting size: a longer list still decodes in full, and the vector grows as
            // items arrive.
            batch.items.reserve(std::min<std::size_t>(list.size(), kEntriesReserve));
            for (auto item : list)
                batch.items.push_back(DownloadItem{
                    .source = text(item.getSource()),
                    .local_destination = text(item.getLocalDestination()),
                    .create = item.getCreate(),
                    .mode = item.getMode(),
                    .size = item.getSize(),
                    .mtime_secs = item.getHasMtime() ? std::optional(item.getMtimeSecs()) : std::nullopt,
                    .mtime_nanos = item.getMtimeNanos(),
                    .publish_as = text(item.getPublishAs()),
                    .replace = item.getReplace(),
                });
            return batch;
        }
    }
    // Reached by a value that passed the bound but has no case. Since fail does not return, the
    // function has no path that ends without a value.
    fail(fmt::format("unknown Op kind {}", which));
}

// The inverse of fill_reply, with the same two guards on the kind as read_op. The unreadable value
// of an Entries reply is not filled in here; read_root adds it.
Reply read_reply(s::Response::Reply::Reader r) {
    auto which = static_cast<std::uint16_t>(r.which());
    if (which > kMaxReplyKind) fail(fmt::format("unknown Reply kind {}", which));
    switch (r.which()) {
        case s::Response::Reply::OK: return Reply::Ok{};
        case s::Response::Reply::ERROR: {
            auto p = r.getError();
            auto kind = p.getKind();
            // Checked while it is still a number. After the cast an unknown value would look like
            // a proper PluginErrorKind to every later switch.
            if (kind > kMaxPluginErrorKind) fail(fmt::format("unknown PluginErrorKind {}", kind));
            return Reply::Error{static_cast<PluginErrorKind>(kind), text(p.getMessage())};
        }
        case s::Response::Reply::ENTRIES: {
            auto list = r.getEntries();
            check_list_count(list.size());
            Reply::Entries out;
            out.entries.reserve(std::min<std::size_t>(list.size(), kEntriesReserve));
            // At most kMaxEntries entries are decoded. Any beyond that are dropped without an
            // error, so a caller may see fewer entries than the peer sent. The reserve above is
            // only a hint and sets no limit.
            std::size_t n = std::min<std::size_t>(list.size(), kMaxEntries);
            for (unsigned i = 0; i < n; ++i) out.entries.push_back(read_entry(list[i]));
            return out;
        }
        case s::Response::Reply::BYTES: return Reply::Bytes{data(r.getBytes())};
        case s::Response::Reply::CAPS: {
            auto p = r.getCaps();
            // The designated initialisers have to follow the order in which Capabilities declares
            // its members, or this does not compile.
            return Reply::Caps{Capabilities{
                .can_write = p.getCanWrite(),
                .can_trash = p.getCanTrash(),
                .unix_perms = p.getUnixPerms(),
                .can_mkdir = p.getCanMkdir(),
                .can_write_chunk = p.getCanWriteChunk(),
                .locked = p.getLocked(),
                .can_read_range = p.getCanReadRange(),
                .can_read_stream = p.getCanReadStream(),
                .can_local_transfer = p.getCanLocalTransfer(),
                .can_stat_tree = p.getCanStatTree(),
                .can_add_local = p.getCanAddLocal(),
                .can_download_batch = p.getCanDownloadBatch(),
                .can_create_batch_files = p.getCanCreateBatchFiles(),
            }};
        }
        case s::Response::Reply::RENDERED: return Reply::Rendered{r.getRendered()};
        case s::Response::Reply::ENTRY: return Reply::Entry{read_entry(r.getEntry())};
        case s::Response::Reply::STREAM_ID: return Reply::StreamId{r.getStreamId()};
        case s::Response::Reply::TREE_STATS: {
            auto p = r.getTreeStats();
            return Reply::TreeStats{TreeStats{p.getByteCount(), p.getFileCount()}};
        }
        case s::Response::Reply::RENDERED_PART: return Reply::RenderedPart{r.getRenderedPart()};
    }
    fail(fmt::format("unknown Reply kind {}", which));
}

// Picks the message member and decodes it. Nothing is returned until every field has been read, so
// a failure deep inside an op or a reply discards the whole message.
PluginMessage read_root(s::PluginMessage::Reader root) {
    auto which = static_cast<std::uint16_t>(root.which());
    switch (root.which()) {
        case s::PluginMessage::HELLO: {
            auto h = root.getHello();
            return PluginMessage::Hello{h.getProtocolVersion(), text(h.getPluginId())};
        }
        case s::PluginMessage::REQUEST: {
            auto r = root.getRequest();
            auto id = r.getRequestId();
            return PluginMessage::Request{id, read_op(r.getOp())};
        }
        case s::PluginMessage::RESPONSE: {
            auto r = root.getResponse();
            auto id = r.getRequestId();
            Reply reply = read_reply(r.getReply());
            // Only an Entries reply has a place for this value; for other replies the field on the
            // wire is ignored.
            if (auto* e = reply.get_if<Reply::Entries>()) e->unreadable = r.getUnreadable();
            return PluginMessage::Response{id, std::move(reply)};
        }
        case s::PluginMessage::PROGRESS: {
            auto p = root.getProgress();
            return PluginMessage::Progress{p.getRequestId(), p.getItemsDone(), text(p.getItemName())};
        }
        case s::PluginMessage::CANCEL: return PluginMessage::Cancel{root.getCancel().getRequestId()};
        case s::PluginMessage::ITEM_DONE: {
            auto p = root.getItemDone();
            auto kind = p.getKind();
            // The kind is checked even when failed is false, so a sender has to fill in a valid
            // kind for an item that succeeded too.
            if (kind > kMaxPluginErrorKind) fail(fmt::format("unknown PluginErrorKind {}", kind));
            return PluginMessage::ItemDone{p.getRequestId(), p.getIndex(), p.getFailed(),
                                           static_cast<PluginErrorKind>(kind), text(p.getMessage())};
        }
    }
    // No bound is tested first here: a member without a case falls out of the switch and ends up
    // at this line.
    fail(fmt::format("unknown PluginMessage member {}", which));
}

// The one place where decoding exceptions become error results. The segments are only borrowed,
// but the message returned owns copies of its strings, so the caller may free the body afterwards.
ProtocolResult<PluginMessage> decode_segments(const std::vector<kj::ArrayPtr<const capnp::word>>& segments) {
    // Set afresh for every message before any read function runs, since check_list_count compares
    // against it. Segments of 3 and 5 words give 8. Being thread-local, it is not disturbed by
    // decodes on other threads.
    t_message_words = 0;
    for (auto seg : segments) t_message_words += seg.size();
    try {
        capnp::ReaderOptions options;
        // Cap'n Proto counts words each time they are visited, so many pointers to the same data
        // use up this limit. Without that, a small message could be expanded into a very large
        // one.
        options.traversalLimitInWords = kMaxMessageWords;
        // Bounds how deeply pointers may nest, so that a message cannot drive the reader into
        // unlimited recursion.
        options.nestingLimit = kNestingLimit;
        capnp::SegmentArrayMessageReader reader(
            kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>(segments.data(), segments.size()), options);
        return read_root(reader.getRoot<s::PluginMessage>());
    } catch (const DecodeFailure& f) {
        return std::unexpected(ProtocolError::decode(f.message));
    } catch (const kj::Exception& e) {
        // Thrown by Cap'n Proto itself for a malformed message, such as a pointer that leads
        // outside its segment, or when one of the limits above is passed.
        return std::unexpected(ProtocolError::decode(e.getDescription().cStr()));
    } catch (const std::bad_alloc&) {
        // Copying strings and growing vectors can run out of memory. The caller gets an error
        // result for that too, and no exception.
        return std::unexpected(ProtocolError::decode("out of memory while decoding a message"));
    }
}

// Reads one framed message through `recv_some` (bytes read, 0 at the end,
// or -errno). The limits are checked before anything is allocated from a
// length the peer sent.
template <class RecvSome>
ProtocolResult<std::optional<PluginMessage>> read_framed(RecvSome&& recv_some) {
    // recv_some may return less than asked, so this repeats until the buffer is full. It is used
    // only once a message has begun, which is why an end of input here is an error and not a clean
    // close.
    auto recv_exact = [&](void* buf, std::size_t len) -> ProtocolResult<void> {
        auto* p = static_cast<unsigned char*>(buf);
        while (len > 0) {
            long n = recv_some(p, len);
            if (n < 0) return std::unexpected(ProtocolError::os(static_cast<int>(-n)));
            if (n == 0) return std::unexpected(ProtocolError::unexpected_eof());
            p += n;
            len -= static_cast<std::size_t>(n);
        }
        return {};
    };

    // Eight bytes is the smallest possible table: the segment count and the first length. Asking
    // for no more than that means the first read cannot run into the next message.
    unsigned char head[8];
    long first = recv_some(head, sizeof head);
    if (first < 0) return std::unexpected(ProtocolError::os(static_cast<int>(-first)));
    // The peer closed between two messages: an empty optional, not an error. This is the only
    // point where the end of input is accepted.
    if (first == 0) return std::nullopt;
    if (first < 8) {
        // If the first read brought 3 bytes, this fetches the other 5.
        ZORVIK_TRY(recv_exact(head + first, sizeof head - static_cast<std::size_t>(first)));
    }

    std::uint32_t count_minus_one = base::le32(head);
    // Tested before 1 is added: a count field of 0xFFFFFFFF would wrap to 0 in 32 bits and pass.
    // The message text adds in 64 bits for the same reason. Past this line count lies between 1
    // and kMaxSegments, which the fixed arrays below rely on.
    if (count_minus_one >= kMaxSegments) {
        return std::unexpected(ProtocolError::decode(
            fmt::format("invalid number of segments: {}", std::uint64_t{count_minus_one} + 1)));
    }
    std::uint32_t count = count_minus_one + 1;
    std::uint32_t lengths[kMaxSegments];
    lengths[0] = base::le32(head + 4);
    if (count >= 2) {
        unsigned char rest[(kMaxSegments / 2 * 2) * 4];
        // What is left of the table is count - 1 lengths plus padding to a full word. Two segments
        // leave 1 length and 1 pad, 8 bytes; three leave 2 lengths, also 8; four leave 3 and a
        // pad, 16. The buffer above uses the same formula at the largest count.
        std::size_t rest_len = std::size_t(count / 2 * 2) * 4;
        ZORVIK_TRY(recv_exact(rest, rest_len));
        // Length i lies at index i - 1, because the first length came with the head. A padding
        // entry is not looked at.
        for (std::uint32_t i = 1; i < count; ++i) lengths[i] = base::le32(rest + 4uz * (i - 1));
    }

    // Summed in 64 bits, because two 32-bit lengths can already overflow a 32-bit total and slip
    // under the limit.
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) total += lengths[i];
    if (total > kMaxMessageWords) {
        return std::unexpected(ProtocolError::decode(
            fmt::format("message too large: {} words (limit {})", total, kMaxMessageWords)));
    }

    // One zeroed, word-aligned buffer for the whole body.
    std::unique_ptr<capnp::word[]> body(new (std::nothrow) capnp::word[total == 0 ? 1 : total]());
    // The nothrow form of new returns null, so a failed allocation comes back as an error result
    // like any other.
    if (!body) return std::unexpected(ProtocolError::decode("out of memory for a message body"));
    if (total > 0) {
        ZORVIK_TRY(recv_exact(body.get(), total * sizeof(capnp::word)));
    }

    // The segments follow one another in the body with no gaps. Lengths 3 and 5 give one slice at
    // word 0 and one at word 3.
    std::vector<kj::ArrayPtr<const capnp::word>> segments;
    segments.reserve(count);
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        segments.emplace_back(body.get() + at, lengths[i]);
        at += lengths[i];
    }
    // Must happen while body is alive, since the segments point into it. The decoded message does
    // not.
    ZORVIK_TRY_ASSIGN(auto decoded, decode_segments(segments));
    return std::optional<PluginMessage>(std::move(decoded));
}

}  // namespace

namespace {

// How long a reader polls its socket before it sleeps in read. The answer to
// a small request (a file copied out, a folder's entry) usually comes within
// tens of microseconds; a thread that sleeps for it pays the processor's
// wake-up from idle, which on a quiet machine costs as much again, and a
// round trip pays it twice. A wait longer than this sleeps as before.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

// Polling only pays where the peer can run meanwhile: with one processor
// to run on, a reader that polls keeps the peer from answering.
bool may_spin() {
    // Worked out once per process, on the first call; a later change in the usable processors is
    // not noticed.
    static const bool many = base::usable_processors() > 1;
    return many;
}

// Whether this thread's last wait ended within the spin window: only then
// does the next wait poll first. A thread whose waits are long (a plugin
// waiting for a host busy with its own work, a host waiting for a plugin
// decoding a large file) sleeps at once and burns nothing; one that meets a
// quick answer again goes back to polling.
thread_local bool t_answers_quick = true;

// The wait for the first bytes of a message: polls while the last wait was
// quick, and times the wait so that the next one knows.
class ReadableWait {
public:
    explicit ReadableWait(int fd) : start_(std::chrono::steady_clock::now()) {
        // The start time is already taken at this point, so a wait that does not poll is still
        // measured. That is how a thread that has stopped polling finds out that answers are quick
        // again.
        if (!t_answers_quick || !may_spin()) return;
        // A timeout of 0 makes each poll return at once. This is the busy wait, and the loop polls
        // at least once.
        pollfd p{fd, POLLIN, 0};
        const auto until = start_ + kSpinBeforeSleep;
        do {
            if (::poll(&p, 1, 0) != 0) return;  // readable, closed or failed: the read says which
        } while (std::chrono::steady_clock::now() < until);
    }
    // Called once the read that followed the wait returned.
    void ended() const { t_answers_quick = std::chrono::steady_clock::now() - start_ <= kSpinBeforeSleep; }

private:
    // Taken before any polling, so the measured time covers the polling and the read after it. An
    // answer after 30 microseconds keeps polling on for the next wait; one after 80 turns it off.
    std::chrono::steady_clock::time_point start_;
};

// One read, again after a signal: the bytes read, 0 at the end, -errno.
long read_some(int fd, void* buf, std::size_t len) {
    for (;;) {
        ssize_t n = ::read(fd, buf, len);
        if (n >= 0) return static_cast<long>(n);
        // The error travels as a negative number so that one long can carry count, end and
        // failure. A read timeout comes back as -EAGAIN, and read_framed turns it into an Os error
        // for which timed_out is true.
        if (errno != EINTR) return -static_cast<long>(errno);
    }
}

}  // namespace

// Reads without buffering: it asks for exactly the bytes of one message, so nothing of the next is
// taken from the descriptor. The price is several read calls per message.
ProtocolResult<std::optional<PluginMessage>> read_message(int fd) {
    // The wait is for the start of a message: the rest of it follows.
    std::optional<ReadableWait> wait(std::in_place, fd);
    return read_framed([fd, &wait](void* buf, std::size_t len) {
        const long n = read_some(fd, buf, len);
        // True only in the first call, which fetches the head. Resetting wait there keeps the
        // later reads of table and body from being counted as waits for the peer.
        if (wait) {
            wait->ended();
            wait.reset();
        }
        return n;
    });
}

namespace {

// The read-ahead of a MessageReader: room for many small messages; a larger
// read goes straight into the message's own body.
constexpr std::size_t kReadAhead = 64uz * 1024;

}  // namespace

// Hands out read-ahead bytes, refilling when there are none left. Unread bytes lie between begin_
// and end_. It may return less than len, which is fine because read_framed asks again for the
// rest.
long MessageReader::recv_some(void* buf, std::size_t len) {
    if (begin_ == end_) {
        begin_ = end_ = 0;
        // Copying a large body through the buffer would gain nothing. This read cannot be the
        // start of a message, since that is an 8-byte request, so it is not timed as a wait. It
        // happens only with the buffer empty; otherwise the buffered bytes, which come first in
        // the stream, must be handed out before it.
        if (len >= kReadAhead) return read_some(fd_, buf, len);
        // Allocated at the first small read and then kept, so a reader that is never used costs no
        // buffer.
        if (!buf_) buf_.reset(new unsigned char[kReadAhead]);
        const ReadableWait wait(fd_);
        const long n = read_some(fd_, buf_.get(), kReadAhead);
        wait.ended();
        // At the end or on an error both positions stay 0, so the buffer still counts as empty and
        // a later call goes to the descriptor again.
        if (n <= 0) return n;
        end_ = static_cast<std::size_t>(n);
    }
    // If a refill brought 100 bytes and the head needs 8, the other 92 stay for the following
    // calls and may already hold the next messages.
    const std::size_t n = std::min(len, end_ - begin_);
    std::memcpy(buf, buf_.get() + begin_, n);
    begin_ += n;
    return static_cast<long>(n);
}

// Bytes read ahead belong to this object, so once it has been used the same descriptor must not
// also be read with read_message or through another reader. A timeout before the first byte of a
// message consumes nothing, and next can simply be called again.
ProtocolResult<std::optional<PluginMessage>> MessageReader::next() {
    return read_framed([this](void* buf, std::size_t len) { return recv_some(buf, len); });
}

// Runs the socket framing over memory. When the bytes run out the reader function returns 0, so a
// cut-off message gives the unexpected end error and an empty input gives an empty optional.
ProtocolResult<std::optional<PluginMessage>> decode_message(std::string_view bytes) {
    std::size_t at = 0;
    auto result = read_framed([&](void* buf, std::size_t len) -> long {
        std::size_t n = std::min(len, bytes.size() - at);
        std::memcpy(buf, bytes.data() + at, n);
        at += n;
        return static_cast<long>(n);
    });
    // Exactly one message is expected. A frame of 24 bytes passed in as 30 is refused with 6
    // trailing bytes. Errors and the empty result are passed on unchanged.
    if (result && *result && at != bytes.size()) {
        return std::unexpected(
            ProtocolError::decode(fmt::format("{} trailing bytes after the message", bytes.size() - at)));
    }
    return result;
}

// Produces the same bytes that write_message sends, but without comparing the size to
// kMaxMessageWords, so a larger message is refused only when it is read.
std::string encode_message(const PluginMessage& message) {
    capnp::MallocMessageBuilder builder(kFirstSegmentWords, capnp::AllocationStrategy::GROW_HEURISTICALLY);
    try {
        build(builder, message);
    } catch (const kj::Exception&) {
        // An empty string stands for failure. It cannot be confused with a real message, whose
        // table alone takes 8 bytes.
        return {};
    }
    // The builder starts with one segment and adds more as it fills, so there may be several. They
    // point into the builder, which has to stay alive until the bytes are copied out.
    auto segments = builder.getSegmentsForOutput();
    std::string out = segment_table(segments);
    for (auto seg : segments) out.append(segment_bytes(seg));
    return out;
}

namespace {

// Sends every byte of `parts` over the socket, again after a signal or a
// partial send (a part sent in half keeps its rest).
ProtocolResult<void> send_all(int fd, std::span<iovec> parts) {
    // Index of the first part not yet fully sent; everything before it is done. The parts
    // themselves are changed along the way, so the caller's array cannot be used for a second
    // send.
    std::size_t first = 0;
    while (first < parts.size()) {
        msghdr msg{};
        msg.msg_iov = parts.data() + first;
        // The kernel refuses a call with more than IOV_MAX parts. Any above that go out in a later
        // round of the loop.
        msg.msg_iovlen = std::min<std::size_t>(parts.size() - first, IOV_MAX);
        // With MSG_NOSIGNAL a closed peer shows up as the error EPIPE; otherwise SIGPIPE would by
        // default end the process.
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ProtocolError::os(errno));
        }
        // The callers pass no empty parts, so 0 does not mean that there was nothing to send.
        // Going round again could loop forever.
        if (n == 0) return std::unexpected(ProtocolError::write_zero());
        auto sent = static_cast<std::size_t>(n);
        while (first < parts.size() && sent >= parts[first].iov_len) sent -= parts[first++].iov_len;
        // With parts of 16 and 100 bytes and 50 sent, the loop above finishes the first and leaves
        // 34. The second part then starts 34 bytes further on, with 66 to go.
        if (sent > 0) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + sent;
            parts[first].iov_len -= sent;
        }
    }
    return {};
}

}  // namespace

// Encodes and sends one message. Encoding and the size check both come before the first byte is
// sent, so when either fails the socket is untouched and can carry the next message.
ProtocolResult<void> write_message(int fd, const PluginMessage& message) {
    capnp::MallocMessageBuilder builder(kFirstSegmentWords, capnp::AllocationStrategy::GROW_HEURISTICALLY);
    try {
        build(builder, message);
    } catch (const kj::Exception& e) {
        // Encoding failures share the Decode kind; only the prefix of the text sets them apart.
        return std::unexpected(ProtocolError::decode(fmt::format("encode message: {}", e.getDescription().cStr())));
    }
    auto segments = builder.getSegmentsForOutput();
    // The peer reads no larger message: it is not sent at all.
    std::uint64_t words = 0;
    // Counts the segments only, not the table, which is how read_framed measures a message against
    // the same limit.
    for (auto seg : segments) words += seg.size();
    if (words > kMaxMessageWords) return std::unexpected(ProtocolError::too_large(words));
    std::string table = segment_table(segments);
    // The table and every segment go out in one call, so that the peer
    // wakes once per message, not once for the table and again for the body.
    std::vector<iovec> parts;
    parts.reserve(segments.size() + 1);
    // The parts point into table and into the builder, so both must outlive the send below.
    parts.push_back({table.data(), table.size()});
    for (auto seg : segments) {
        std::string_view bytes = segment_bytes(seg);
        // An empty segment is already listed in the table with length 0 and has no bytes to send.
        // The const_cast is there because iovec has no const form; sendmsg only reads the data.
        if (!bytes.empty()) parts.push_back({const_cast<char*>(bytes.data()), bytes.size()});
    }
    return send_all(fd, parts);
}

// Sends the bytes as they are, with no table added, so it suits output that is already framed,
// such as that of encode_message.
ProtocolResult<void> socket_send_all(int fd, std::string_view bytes) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    // An empty input becomes an empty span: send_all returns success without calling sendmsg.
    return send_all(fd, {&part, bytes.empty() ? 0u : 1u});
}

ProtocolResult<void> set_socket_timeouts(int fd, std::chrono::milliseconds read_timeout,
                                         std::chrono::milliseconds write_timeout) {
    auto set = [fd](int opt, std::chrono::milliseconds d) -> ProtocolResult<void> {
        // The kernel takes a zero timeval to mean no timeout at all, so a caller asking for 0
        // would get an endless wait. Zero and negative durations are refused with EINVAL before
        // the socket is touched.
        if (d.count() <= 0) return std::unexpected(ProtocolError{ProtocolError::Kind::Os, EINVAL,
                                                                 "cannot set a 0 duration timeout"});
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(d.count() / 1000);
        // The part below a second, turned into microseconds: 1500 ms becomes 1 s and 500000 us.
        // This keeps tv_usec under one million, as setsockopt requires.
        tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
        if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) return std::unexpected(ProtocolError::os(errno));
        return {};
    };
    // The read timeout is set first. If the write timeout then fails, the new read timeout stays
    // in force.
    ZORVIK_TRY(set(SO_RCVTIMEO, read_timeout));
    return set(SO_SNDTIMEO, write_timeout);
}

}  // namespace zorvik::plugin_protocol
