// Reading ISO 9660 images: the volume descriptors, directory records with
// their Joliet or Rock Ridge names (System Use Sharing Protocol entries),
// path lookups and file data. Every extent is checked against the size of
// the image before it is read; a short read is an error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/base/unique_fd.hpp"

namespace zorvik::isovane {

inline constexpr std::uint64_t kBlockSize = 2048;
// First volume descriptor.
inline constexpr std::uint64_t kDescriptorStart = 16 * kBlockSize;
// Volume descriptors looked at before the set must have ended.
inline constexpr int kMaxDescriptors = 256;
// Continuation areas followed for one record's system use entries, and
// for all the records of one directory beyond one area each.
inline constexpr int kMaxContinuations = 64;
inline constexpr std::size_t kMaxDirContinuations = 1024;
// Records kept parsed in memory: past that the directory cache starts over.
inline constexpr std::size_t kMaxCachedRecords = 500'000;
// Longest Rock Ridge name or link target taken (bytes).
inline constexpr std::size_t kMaxNameBytes = 64uz * 1024;
// Records taken from one directory (the host takes 500,000 entries).
inline constexpr std::size_t kMaxRecords = 1'000'000;
// Deepest path a lookup walks.
inline constexpr std::size_t kMaxDepth = 4096;

// The names in use: plain identifiers, the Joliet tree or Rock Ridge names.
enum class IsoNames { Plain, Joliet, RockRidge };

// One piece of a file's data.
struct IsoExtent {
    std::uint32_t block = 0;
    std::uint32_t length = 0;
};

// A file stored compressed (Rock Ridge ZF): its data is the zisofs format,
// a header, a table of block offsets and zlib streams, one per block.
struct IsoZisofs {
    std::string algorithm;         // "pz" is zisofs; any other is refused
    std::uint8_t header_words = 0;  // header size in 4-byte units
    std::uint8_t block_log2 = 0;
    std::uint64_t size = 0;        // uncompressed
};

// One record of a directory (a multi-extent file is one record with all its
// pieces).
struct IsoRecord {
    std::string name;                // decoded, version suffix still on plain and Joliet names
    std::vector<IsoExtent> extents;  // at least one
    std::uint64_t size = 0;          // bytes served: the extents' lengths, a link's target, a zisofs file's real size
    std::uint8_t flags = 0;          // file flags of the last record
    bool is_dir = false;
    bool is_symlink = false;
    bool rock_ridge_name = false;             // the name came from NM entries
    bool relocated = false;                   // Rock Ridge RE: shown at its original place instead
    std::optional<std::uint32_t> mode;        // Rock Ridge PX, permission bits
    std::optional<std::uint64_t> mtime;       // Rock Ridge TF modification time (seconds since the epoch)
    std::string link_target;                  // Rock Ridge SL
    std::optional<std::uint32_t> child_link;  // Rock Ridge CL: the directory's real place
    std::optional<IsoZisofs> zisofs;          // Rock Ridge ZF

    std::uint32_t block() const { return extents.empty() ? 0 : extents.front().block; }
};

// The records of one directory and, once a lookup needed it, the place of
// each shown name in them (as shown, and with ASCII letters lowered; the
// first record wins).
struct IsoDirListing {
    std::vector<IsoRecord> records;
    mutable bool indexed = false;
    mutable std::unordered_map<std::string, std::uint32_t> by_name;
    mutable std::unordered_map<std::string, std::uint32_t> by_folded_name;
};

// Names dropped or areas cut short are reported here, never silently.
using IsoWarn = std::function<void(const std::string&)>;

// An opened image: its file, size and the volume in use.
class IsoImage {
public:
    // Reads the volume descriptors. Errors: the I/O error's text, or
    // "failed to parse ISO image" when the file holds no primary volume.
    static std::expected<IsoImage, std::string> open(base::UniqueFd fd, IsoWarn warn = {});
    static std::expected<IsoImage, std::string> open_path(const std::string& path, IsoWarn warn = {});

    IsoNames names() const { return names_; }
    const IsoRecord& root() const { return root_; }
    std::uint64_t image_size() const { return image_size_; }

    // The records of a directory in recorded order, "." and ".." included,
    // multi-extent files joined. An extent past the image's end is an error.
    // Each directory extent is parsed once per open image. A directory
    // whose extent another record already holds (an ancestor: a loop; or a
    // second parent) is left out, so that a walk meets every extent once.
    using Dir = std::shared_ptr<const IsoDirListing>;
    std::expected<Dir, std::string> read_dir(const IsoRecord& dir) const;

    // The record a '/'-path names (empty components dropped): an exact name
    // match first, else the first match ignoring ASCII case. Nothing for a
    // missing name, a path through a file or a directory that loops back to
    // one of its ancestors. The root itself is not found. `chain` receives
    // the first blocks of the root and of every directory walked through.
    std::expected<std::optional<IsoRecord>, std::string> find(std::string_view path,
                                                              std::vector<std::uint32_t>* chain = nullptr) const;

    // The name an entry shows: Rock Ridge names as recorded, the others
    // without their ";1" version suffix.
    std::string shown_name(const IsoRecord& rec) const;

    // Reads exactly `len` bytes of a file's data at `offset`; an extent past
    // the end of the image or a short read is an error.
    std::expected<void, std::string> read_data(const IsoRecord& file, std::uint64_t offset, char* buf,
                                               std::size_t len) const;
    // Checks every extent of a record against the image's size.
    std::expected<void, std::string> check_extents(const IsoRecord& rec) const;

    int fd() const { return fd_.get(); }

private:
    IsoImage() = default;
    std::expected<void, std::string> read_at(std::uint64_t offset, char* buf, std::size_t len) const;
    // What a directory's records may still spend on continuation areas.
    struct ContinuationBudget {
        std::size_t left = kMaxDirContinuations;
        std::uint64_t cached_block = UINT64_MAX;  // the last continuation block read
        std::string block;
    };
    void parse_system_use(std::string_view area, IsoRecord& rec, ContinuationBudget& budget) const;
    std::optional<IsoRecord> decode_record(std::string_view raw, ContinuationBudget& budget) const;
    std::expected<std::vector<IsoRecord>, std::string> parse_dir(const IsoRecord& dir) const;
    // The stored bytes of a file's extents, as one run.
    std::expected<void, std::string> read_stored(const IsoRecord& file, std::uint64_t offset, char* buf,
                                                 std::size_t len) const;
    std::expected<void, std::string> read_zisofs(const IsoRecord& file, std::uint64_t offset, char* buf,
                                                 std::size_t len) const;
    void warn(const std::string& text) const {
        if (warn_) warn_(text);
    }

    base::UniqueFd fd_;
    std::uint64_t image_size_ = 0;
    IsoNames names_ = IsoNames::Plain;
    IsoRecord root_;
    std::size_t susp_skip_ = 0;  // LEN_SKP of the SP entry
    IsoWarn warn_;
    // Parsed directories by extent, and which record (parent extent, name)
    // holds each directory extent.
    mutable std::unordered_map<std::uint64_t, Dir> dirs_;
    mutable std::size_t cached_records_ = 0;
    mutable std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::string>> holders_;
};

// True for "." and "..".
bool is_dot_entry(std::string_view name);
// Removes ";1" from the end, again while the name still ends with it.
std::string strip_version_suffix(std::string name);
// Joliet UCS-2/UTF-16 big-endian text as UTF-8 (bad units become U+FFFD,
// trailing U+0000 dropped).
std::string decode_ucs2be(std::string_view bytes);
// The system use entries of an area: each (signature, whole entry). The walk
// ends at ST, at an entry shorter than 4 bytes or one that runs past the
// area (`malformed` set for the last two).
std::vector<std::pair<std::string_view, std::string_view>> susp_entries(std::string_view area, bool& malformed);

}  // namespace zorvik::isovane
