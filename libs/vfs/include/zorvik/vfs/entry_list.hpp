// A listing as a panel keeps it: every entry's attributes in one array of
// small fixed records, the names one after another in one buffer, so that a
// folder of many entries costs a few large blocks instead of one string each.
// The buffer can be shared: the two listings of one folder (its names first,
// then its attributes) hold its names once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/base/index_iterator.hpp"
#include "zorvik/vfs/vfs.hpp"

namespace zorvik::vfs {

// One entry of an EntryList by value; the name points into the list and is
// valid while the list is neither changed nor destroyed.
struct EntryView {
    std::string_view name;
    std::optional<FileTime> mtime;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
    bool is_dir = false;
    bool is_symlink = false;

    VfsEntry to_entry() const { return {std::string(name), mtime, size, mode, is_dir, is_symlink}; }
    friend bool operator==(const EntryView&, const EntryView&) = default;
};

class EntryList {
public:
    // The attributes of one entry without its name.
    struct Attributes {
        std::optional<FileTime> mtime;
        std::uint64_t size = 0;
        std::uint32_t mode = 0;
        bool is_dir = false;
        bool is_symlink = false;
    };

    using iterator = base::IndexIterator<EntryList, EntryView>;

    EntryList() = default;
    explicit EntryList(const std::vector<VfsEntry>& entries);
    // An empty list whose names are ranges of `names` (see push_back_at).
    explicit EntryList(std::shared_ptr<std::string> names) : names_(std::move(names)) {}

    // Room for `entries` entries whose names take `name_bytes` in all.
    void reserve(std::size_t entries, std::size_t name_bytes);
    // Throws std::length_error past the list's limits (a name of 16 MiB,
    // names of 4 GiB in all), so that no name is ever cut.
    void push_back(std::string_view name, const Attributes& attributes);
    void push_back(const VfsEntry& e) {
        push_back(e.name, {e.mtime, e.size, e.mode, e.is_dir, e.is_symlink});
    }
    // An entry whose name is the `length` bytes at `at` of the list's names.
    void push_back_at(std::uint32_t at, std::uint32_t length, const Attributes& attributes);
    // The attributes of entry `i` replaced; its name stays.
    void set_attributes(std::size_t i, const Attributes& attributes);
    // Only the entries whose `keep` is set stay, in their order.
    void keep_only(std::span<const unsigned char> keep);
    // The entries in the order of `order`, a permutation of 0..size()-1
    // (which this leaves in an unspecified state).
    void reorder(std::span<std::uint32_t> order);
    void clear();

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    EntryView operator[](std::size_t i) const;
    std::string_view name(std::size_t i) const {
        const Record& r = records_[i];
        return {names_->data() + r.name_at, r.length()};
    }
    bool is_dir(std::size_t i) const { return records_[i].flags() & kDir; }
    std::vector<VfsEntry> to_vector() const;
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }
    // Stands for the list's storage: it changes when the list is replaced.
    const void* data() const { return records_.data(); }

private:
    static constexpr std::uint32_t kDir = 1, kSymlink = 2, kTime = 4;
    static constexpr std::uint32_t kLengthBits = 24;
    struct Record {
        std::uint64_t size;
        std::int64_t secs;
        std::uint32_t name_at;
        std::uint32_t nanos;
        std::uint32_t mode;
        std::uint32_t length_flags;  // name length, flags in the top byte
        std::uint32_t length() const { return length_flags & ((1u << kLengthBits) - 1); }
        std::uint32_t flags() const { return length_flags >> kLengthBits; }
    };
    static_assert(sizeof(Record) == 32);
    static void set(Record& r, const Attributes& a);

    std::vector<Record> records_;
    // Appended to only while no other list holds it.
    std::shared_ptr<std::string> names_;
};

}  // namespace zorvik::vfs
