/*
 * Builds a folder tree of a tar archive in memory from one pass over its headers, and opens the
 * passes that read the archive. The build walks the entries in order, turns each name into a chain
 * of nodes and fills the last one with size, offsets, mode and link data; a later entry of the
 * same name normally overwrites the earlier one. Nodes refer to each other by number, and one hash
 * table keyed by parent and component serves the lookups. For a compressed archive the build also
 * gathers restart points, from which later passes can start close to an entry.
 */
#include "tar_index.hpp"

#include "spill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "zorvik/base/try.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/codec/parallel.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/plugin_protocol/vfs_path.hpp"

namespace zorvik::tarvane {

namespace pp = plugin_protocol;

// Looks at the name only, with ASCII letters lowered, so "A.TGZ" is gzip. A name with none of
// these endings counts as plain tar.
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

// Bytes that are not UTF-8 are replaced before the path is resolved, so two different stored names
// can give the same key.
std::string tar_entry_key(const TarEntry& entry) {
    return pp::resolve_vfs_path(base::is_valid_utf8(entry.path) ? entry.path : base::display_lossy(entry.path));
}

// ---- the folder tree ----

std::uint32_t TarIndex::NodeStore::push(const TarNode& n) {
    // A multiple of kBlock means that the last block is full or that there is none yet. Blocks are
    // never moved, so a reference to a node stays good while others are added.
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<TarNode[]>(kBlock));
    blocks_.back()[size_ % kBlock] = n;
    return static_cast<std::uint32_t>(size_++);
}

// Returns the text's position counted over all pieces: piece 2 with 10 bytes used gives 2 * kPiece
// + 10. Empty text takes no room, and its position means nothing without the length kept beside
// it.
std::expected<std::uint32_t, std::string> TarIndex::NameStore::add(std::string_view text) {
    if (text.empty()) return 0;
    if (text.size() > kPiece) return std::unexpected(std::string("name too long"));
    // A text never spans two pieces, so that it can be read as one view; the rest of the old piece
    // stays unused.
    if (used_ + text.size() > kPiece) {
        // Keeps each position within the 32 bits it is returned in.
        if (pieces_.size() >= UINT32_MAX / kPiece) return std::unexpected(std::string("too many names in the archive"));
        pieces_.push_back(std::make_unique<char[]>(kPiece));
        used_ = 0;
    }
    std::size_t at = (pieces_.size() - 1) * kPiece + used_;
    std::memcpy(pieces_.back().get() + used_, text.data(), text.size());
    used_ += text.size();
    return static_cast<std::uint32_t>(at);
}

// The root is pushed first and is not entered in the table, since walks start from it. The table
// size is a power of two, now and after each doubling, because the slot is found with a mask.
TarIndex::TarIndex() : table_(1024, kNoNode) {
    TarNode root;
    root.flags = TarNode::Folder;
    nodes_.push(root);
}

std::uint64_t TarIndex::hash(std::uint32_t parent, std::string_view component) const {
    std::uint64_t h = std::hash<std::string_view>{}(component);
    // The parent is mixed in so that a component common to many folders, such as "src", spreads
    // over the table. The 1 added keeps parent 0 from dropping out of the product.
    return h ^ ((parent + 1) * 0x9E3779B97F4A7C15ull);
}

// Probes slot after slot until the child or an empty slot turns up. It ends because `child` keeps
// the table at most half full.
std::optional<std::uint32_t> TarIndex::lookup(std::uint32_t parent, std::string_view component) const {
    std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash(parent, component) & mask;; i = (i + 1) & mask) {
        std::uint32_t id = table_[i];
        if (id == kNoNode) return std::nullopt;
        const TarNode& n = nodes_[id];
        if (n.parent == parent && name(n) == component) return id;
    }
}

void TarIndex::grow_table() {
    std::vector<std::uint32_t> bigger(table_.size() * 2, kNoNode);
    std::size_t mask = bigger.size() - 1;
    for (std::uint32_t id : table_) {
        if (id == kNoNode) continue;
        const TarNode& n = nodes_[id];
        // Ids in the table are distinct, so the first empty slot will do and no names need
        // comparing.
        std::size_t i = hash(n.parent, name(n)) & mask;
        while (bigger[i] != kNoNode) i = (i + 1) & mask;
        bigger[i] = id;
    }
    table_ = std::move(bigger);
}

// Finds the child or adds it, with `made` telling which. The steps that can report an error come
// before the node is pushed, so a refused name leaves the tree as it was.
std::expected<std::uint32_t, std::string> TarIndex::child(std::uint32_t parent, std::string_view component,
                                                          bool& made) {
    made = false;
    if (auto id = lookup(parent, component)) return *id;
    if (nodes_.size() >= kNoNode - 1) return std::unexpected(std::string("too many entries in the archive"));
    // With 1024 slots the table doubles when 512 nodes exist and one more is to be added.
    if ((nodes_.size() + 1) * 2 > table_.size()) grow_table();
    ZORVIK_TRY_ASSIGN(auto at, names_.add(component));
    TarNode n;
    n.name = at;
    n.name_len = static_cast<std::uint32_t>(component.size());
    n.parent = parent;
    // The new node becomes the head of the parent's list, so siblings are linked latest first.
    n.next_sibling = nodes_[parent].first_child;
    std::uint32_t id = nodes_.push(n);
    nodes_[parent].first_child = id;
    // Taken after the table may have grown: a mask from before would search only half of it.
    std::size_t mask = table_.size() - 1;
    std::size_t i = hash(parent, component) & mask;
    while (table_[i] != kNoNode) i = (i + 1) & mask;
    table_[i] = id;
    made = true;
    return id;
}

// Walks "/a/b" from the root to "a" and then to "b". Nothing is resolved here, so a key with "..",
// a doubled slash or a slash at its end is not found; callers pass resolved keys.
std::optional<std::uint32_t> TarIndex::find(std::string_view key) const {
    if (key.empty() || key.front() != '/') return std::nullopt;
    std::uint32_t at = kRootNode;
    if (key == "/") return at;
    key.remove_prefix(1);
    for (;;) {
        auto slash = key.find('/');
        auto part = key.substr(0, slash);
        auto id = lookup(at, part);
        if (!id) return std::nullopt;
        at = *id;
        if (slash == std::string_view::npos) return at;
        key.remove_prefix(slash + 1);
    }
}

const TarNode* TarIndex::record(std::string_view key) const {
    auto id = find(key);
    // A folder known only from the paths of its contents has a node but no record, and gives null
    // here.
    if (!id || !nodes_[*id].is_record()) return nullptr;
    return &nodes_[*id];
}

const TarNode& TarIndex::at(std::string_view key) const {
    const TarNode* n = record(key);
    if (!n) throw std::out_of_range(std::string(key));
    return *n;
}

bool TarIndex::is_folder(std::string_view key) const {
    auto id = find(key);
    return id && nodes_[*id].is_folder();
}

// Climbs to the root, then joins the names in reverse; the parent links are the only place a full
// path is kept.
std::string TarIndex::key_of(std::uint32_t id) const {
    if (id == kRootNode || id == kNoNode) return "/";
    std::vector<std::uint32_t> chain;
    for (std::uint32_t at = id; at != kRootNode; at = nodes_[at].parent) chain.push_back(at);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out += '/';
        out += name(nodes_[*it]);
    }
    return out;
}

// For an entry listed as "name (2)" this gives the key its stored name decodes to, while key_of
// gives the key it is listed under.
std::string TarIndex::entry_key(std::uint32_t id) const {
    if (auto it = renamed.find(id); it != renamed.end()) return it->second;
    return key_of(id);
}

std::unordered_set<std::string> TarIndex::folder_keys() const {
    std::unordered_set<std::string> out;
    for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].is_folder()) out.insert(key_of(i));
    }
    return out;
}

std::size_t TarIndex::memory_bytes() const {
    std::size_t points = 0;
    for (const auto& p : restart_points) points += codec::restart_point_bytes(p);
    return nodes_.bytes() + names_.bytes() + table_.capacity() * sizeof(std::uint32_t) + points;
}

// ---- passes ----

PassStart pass_start_for(const std::vector<codec::RestartPoint>& points, std::uint64_t header_offset) {
    // Needs the points sorted by output offset. With points at 100 and 500, an entry at 300 starts
    // from 100 and skips 200, one at 500 skips nothing, and one at 50 starts from the beginning
    // and skips 50. The pointer returned goes into `points`, which must stay unchanged while it is
    // used.
    auto it = std::upper_bound(points.begin(), points.end(), header_offset,
                               [](std::uint64_t off, const codec::RestartPoint& p) { return off < p.output_offset; });
    if (it == points.begin()) return {nullptr, header_offset};
    --it;
    return {&*it, header_offset - it->output_offset};
}

std::expected<std::unique_ptr<TarPass>, std::string> open_tar_pass(const std::string& path, TarCompression compression,
                                                                   bool seek, PassStart start, Spill* spill) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(base::last_os_error_text());
    return open_tar_pass(std::move(fd), compression, seek, start, {}, spill);
}

std::expected<std::unique_ptr<TarPass>, std::string> open_tar_pass(base::UniqueFd fd, TarCompression compression,
                                                                   bool seek, PassStart start,
                                                                   const codec::DecoderOptions& options, Spill* spill,
                                                                   unsigned threads) {
    auto pass = std::make_unique<TarPass>();
    pass->fd = std::move(fd);
    bool plain = compression == TarCompression::None;
    // The decoder resumes at the compressed position of the point, so the file must stand there
    // before anything reads from it.
    if (start.point && ::lseek(pass->fd.get(), static_cast<off_t>(start.point->input_offset), SEEK_SET) < 0) {
        return std::unexpected(base::last_os_error_text());
    }
    // A pass that starts at an entry seeks to it in a plain archive.
    pass->file = std::make_unique<FdReader>(pass->fd.get(), plain && (seek || start.skip > 0));
    auto format = tar_codec_format(compression);
    if (threads > 1 && !start.point && format && (*format == codec::Format::Xz || *format == codec::Format::Zstd)) {
        // Blocks or frames decoded ahead on several threads; null when the
        // archive is one piece (or its layout unreadable), read as below.
        if (auto source = codec::fd_source(pass->fd.get())) {
            pass->stream = codec::open_parallel_decoder(*format, std::move(*source), threads, options);
        }
    }
    if (!pass->stream) {
        // The decoder only borrows the file reader; the pass owns both, together with the
        // descriptor under them.
        auto stream = open_tar_decoder(compression, codec::borrow(*pass->file), options, start.point);
        if (!stream) return std::unexpected(fmt::format("cannot create decoder: {}", stream.error().text));
        // Decompression runs a few buffers ahead of the tar reader, on a thread of its own.
        pass->stream = plain ? std::move(*stream) : codec::read_ahead(std::move(*stream));
    }
    // The spill counts positions from the start of the stream, so a pass from a restart point
    // cannot feed it. The tee goes in before the skip below, so that skipped bytes are kept too.
    if (spill && !plain && !start.point) {
        pass->stream = spill->tee(std::move(pass->stream), pass->fd.get());
    }
    // Where the tar reader starts in the whole stream: a point at 4096 and a skip of 1024 give
    // 5120. The offsets it reports then agree between passes, wherever they began.
    std::uint64_t begin = start.point ? start.point->output_offset : 0;
    if (start.skip > 0) {
        auto skipped = pass->stream->skip(start.skip);
        if (!skipped) return std::unexpected(skipped.error().text);
        if (*skipped < start.skip) return std::unexpected(std::string("entry past end of archive"));
        begin += start.skip;
    }
    // The reader keeps no buffer of its own over the read-ahead: headers are
    // copied out, skipped data is never touched.
    pass->reader = std::make_unique<TarReader>(*pass->stream, plain ? 16 * 1024 : 512, begin);
    return pass;
}

// ---- the build ----

namespace {

// The start of a name for an error text.
std::string name_start(std::string_view raw) {
    // The cut counts bytes and may split a character; the lossy decoding turns the broken end into
    // something printable.
    std::string text = base::display_lossy(std::string(raw.substr(0, 60)));
    return raw.size() > 60 ? text + "…" : text;
}

// The components of a stored name with "." and ".." resolved; an error when
// there are too many.
std::expected<std::vector<std::string_view>, std::string> resolve_components(std::string_view path) {
    // The views point into `path`, whose text must outlive them. "a/./b/../c" gives "a" and "c",
    // and a ".." at the root is dropped. The limit is on the depth reached at any moment, so
    // "a/../b" counts as one.
    std::vector<std::string_view> out;
    std::size_t peak = 0;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(part);
        peak = std::max(peak, out.size());
        if (peak > kMaxNameComponents) return std::unexpected(std::string("too many components"));
    }
    return out;
}

// A stored name's components joined with '/', bytes as they are.
std::string raw_key(std::string_view path) {
    // Keeps invalid bytes, so names that look alike once decoded still differ here.
    std::string out;
    if (auto comps = resolve_components(path)) {
        for (auto c : *comps) {
            out += '/';
            out += c;
        }
    }
    return out;
}

}  // namespace

// Reports trouble through `open_error` and not by a return value of its own. After a bad header or
// a refused name, the entries read before it stay in the index.
TarIndex tar_build_index(const std::string& path, TarCompression compression, std::uint64_t keep_limit) {
    TarIndex index;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return index;  // nothing there: an empty archive

    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        index.open_error = fmt::format("cannot open {}: {}", path, base::last_os_error_text());
        return index;
    }
    bool plain = compression == TarCompression::None;
    // Taken from the open descriptor, so it describes the file this pass reads even if the path is
    // replaced meanwhile. The spill compares it before it keeps anything.
    if (auto id = ArchiveId::of_fd(fd.get())) index.archive_id = *id;
    // What the index pass decodes is kept, so that a copy of many entries
    // (a whole folder) reads it instead of decoding the archive a second
    // time; restart points serve what lies past the kept part.
    std::shared_ptr<Spill> kept;
    if (keep_limit > 0 && !plain) kept = Spill::open_up_to(keep_limit, index.archive_id);
    // Must come before the pass is opened, since the tee takes this flag when it is constructed.
    if (kept) kept->batch_next_pass();
    auto points = std::make_shared<std::vector<codec::RestartPoint>>();
    codec::DecoderOptions options;
    if (!plain) {
        // The callback shares the vector and fills it while the decoder runs; it is not read here
        // until the pass is gone.
        options.on_restart_point = [points](codec::RestartPoint p) { points->push_back(std::move(p)); };
    }
    auto pass = open_tar_pass(std::move(fd), compression, /*seek=*/true, {}, options, kept.get(),
                              codec::available_threads(kIndexThreads));
    if (!pass) {
        index.open_error = pass.error();
        return index;
    }
    auto fail = [&](std::string text) { index.open_error = fmt::format("error reading header: {}", text); };
    std::string lossy;
    // Names that are not valid UTF-8: each one's bytes and its node, the
    // nodes, and per decoded name the next suffix to try.
    std::unordered_map<std::string, std::uint32_t> lossy_nodes;
    std::unordered_set<std::uint32_t> lossy_ids;
    std::unordered_map<std::uint32_t, std::size_t> next_suffix;
    // Counts the skipped entries too: with a global pax header as entry 0, the file after it is
    // entry 1. Passes that look for an entry by number must count the same way.
    for (std::uint64_t n = 0;; ++n) {
        auto next = (*pass)->reader->next();
        if (!next) {
            fail(next.error());
            break;
        }
        if (!*next) break;
        const TarEntry& e = **next;
        if (e.is_global_pax() || e.is_volume_label()) continue;  // numbered, never listed

        if (e.path.size() > kMaxNameBytes) {
            fail(fmt::format("entry {}: a name of {} bytes is longer than {}: {}", n, e.path.size(), kMaxNameBytes,
                             name_start(e.path)));
            break;
        }
        const std::string* text = &e.path;
        if (!base::is_valid_utf8(e.path)) {
            // Held outside this block because the components found below are views into it.
            lossy = base::display_lossy(e.path);
            text = &lossy;
        }
        auto comps = resolve_components(*text);
        if (!comps) {
            fail(fmt::format("entry {}: a name of more than {} components: {}", n, kMaxNameComponents,
                             name_start(e.path)));
            break;
        }
        // An entry such as "./" names the root, so its mode and time are not recorded.
        if (comps->empty()) continue;  // the root itself

        std::uint32_t at = kRootNode;
        bool made = false;
        std::string error;
        for (std::size_t i = 0; i < comps->size(); ++i) {
            auto id = index.child(at, (*comps)[i], made);
            if (!id) {
                error = id.error();
                break;
            }
            at = *id;
            // Only components before the last become folders here. If "a" is already a file
            // record, "a/b" adds the folder flag to it and leaves the record in place.
            if (i + 1 < comps->size()) index.mutable_node(at).flags |= TarNode::Folder;
        }
        if (!error.empty()) {
            fail(fmt::format("entry {}: {}", n, error));
            break;
        }

        if (!e.is_dir()) {
            // Two names whose invalid bytes decode alike stay two entries:
            // the later one is renamed "name (2)", "name (3)", ... A name
            // stored again byte for byte replaces its earlier entry.
            bool lossy_name = text != &e.path;
            std::string raw = lossy_name ? raw_key(e.path) : std::string();
            auto again = lossy_name ? lossy_nodes.find(raw) : lossy_nodes.end();
            // Looked up by stored bytes first: the walk above ends at the shared decoded name,
            // which may belong to another entry.
            if (again != lossy_nodes.end()) {
                at = again->second;
            } else if (index.node(at).is_record() && (lossy_name || lossy_ids.contains(at))) {
                std::uint32_t base_id = at;
                std::uint32_t parent = index.node(at).parent;
                std::string base(index.name(index.node(at)));
                // A reference into the map, so the count goes on from where the last clash left
                // it: if the second name took 2, the third starts at 3 and does not try 2 again.
                std::size_t& k = next_suffix.try_emplace(base_id, 2).first->second;
                for (;; ++k) {
                    auto id = index.child(parent, fmt::format("{} ({})", base, k), made);
                    if (!id) {
                        error = id.error();
                        break;
                    }
                    // A record may already have this very name, for instance a stored "name (2)";
                    // then the next number is tried.
                    if (!index.node(*id).is_record()) {
                        index.renamed[*id] = index.key_of(base_id);
                        at = *id;
                        // The break passes over the loop's own increment, so the number just used
                        // is stepped past here.
                        ++k;
                        break;
                    }
                }
            }
            if (error.empty() && lossy_name) {
                lossy_nodes[raw] = at;
                lossy_ids.insert(at);
            }
        }
        if (!error.empty()) {
            fail(fmt::format("entry {}: {}", n, error));
            break;
        }

        TarNode& node = index.mutable_node(at);
        // A repeated name reuses its node and is counted once.
        if (!node.is_record()) index.count_record();
        // Only the folder flag survives from an earlier use of the node, since its children still
        // hang below it; offset, time and link flags of a replaced record must not.
        std::uint8_t keep = node.flags & TarNode::Folder;
        node.flags = TarNode::Record | keep;
        if (e.is_dir()) node.flags |= TarNode::RecordDir | TarNode::Folder;
        // The field is unsigned, so a time before 1970 is left out as if none were stored.
        if (e.mtime && *e.mtime >= 0) {
            node.flags |= TarNode::HasMtime;
            node.mtime = static_cast<std::uint64_t>(*e.mtime);
        }
        node.size = e.size;
        node.offset = 0;
        node.entry_number = n;
        // Only the permission bits stay: 04755 becomes 0755. Without a stored mode, folders get
        // 0755 and the rest 0644.
        node.mode = (e.mode ? *e.mode : (e.is_dir() ? 0755u : 0644u)) & 0777u;
        if (e.sparse) index.has_sparse = true;
        if (!e.sparse) {
            // The flag tells what the offset counts: bytes of the archive file for plain tar,
            // bytes of the decompressed stream otherwise. A sparse entry gets neither, because its
            // stored data is not its content byte for byte.
            node.flags |= plain ? TarNode::HasOffset : TarNode::StreamOffset;
            node.offset = e.data_offset;
        }
        // An entry is the source of its own data, unless the hard link case below points it
        // elsewhere.
        node.data_entry = n;
        node.data_node = at;
        node.header_offset = e.header_offset;
        if (e.is_symlink()) {
            // A link reads as its target, so that a copy can make the link.
            if (e.link.size() > kMaxNameBytes) {
                fail(fmt::format("entry {}: a link target of {} bytes is longer than {}: {}", n, e.link.size(),
                                 kMaxNameBytes, name_start(e.path)));
                break;
            }
            auto stored = index.store_text(e.link);
            if (!stored) {
                fail(fmt::format("entry {}: {}", n, stored.error()));
                break;
            }
            // For a link the offset is a position in the name store, so both offset flags are
            // cleared; otherwise it would pass for a place in the archive.
            node.flags = static_cast<std::uint8_t>((node.flags & ~(TarNode::HasOffset | TarNode::StreamOffset)) |
                                                   TarNode::Symlink);
            node.offset = *stored;
            node.size = e.link.size();
        } else if (e.is_hard_link()) {
            // A hard link serves the data of the entry it names, as extracted.
            auto target = index.find(pp::resolve_vfs_path(base::display_lossy(e.link)));
            // Only entries already read can be found, so a link to a later one keeps its own
            // values, and so does a link to itself.
            if (target && *target != at) {
                const TarNode& t = index.node(*target);
                if (t.is_record() && !t.is_dir() && !t.is_symlink()) {
                    node.size = t.size;
                    node.offset = t.offset;
                    constexpr std::uint8_t kOffsets = TarNode::HasOffset | TarNode::StreamOffset;
                    node.flags = static_cast<std::uint8_t>((node.flags & ~kOffsets) | (t.flags & kOffsets));
                    // Copied from the target's data fields and not from its own number, so chains
                    // collapse: if entry 5 links to file 3 and entry 7 links to 5, entry 7 gets
                    // data entry 3.
                    node.data_entry = t.data_entry;
                    node.data_node = t.data_node;
                    node.header_offset = t.header_offset;
                }
            }
        }
    }
    // Read before the reset below, which destroys the reader. After an error it is only how far
    // the pass came.
    index.stream_size = (*pass)->reader->position();
    pass->reset();  // the decoder's thread ends: its restart points are complete
    index.restart_points = std::move(*points);
    // The reset also destroyed the tee, which hands over its last batch and waits for the writes,
    // so end() is final only now. After an error, or with nothing kept, the spill is dropped.
    if (kept && !index.open_error && kept->end() > 0) {
        index.kept_stream = std::move(kept);
    }
    return index;
}

}  // namespace zorvik::tarvane
