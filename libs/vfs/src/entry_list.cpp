/*
 * Stores a listing as fixed records that point by offset and length into one shared string of
 * names. push_back appends the name to that string and lets push_back_at check the range and add
 * the record; push_back_at alone serves names already in the buffer. Filtering and reordering move
 * records only, so name offsets stay valid. Reading goes the other way: operator[] unpacks a
 * record into a view, and to_vector copies those views into owned entries.
 */
#include "zorvik/vfs/entry_list.hpp"

#include <stdexcept>

namespace zorvik::vfs {

EntryList::EntryList(const std::vector<VfsEntry>& entries) {
    std::size_t bytes = 0;
    for (const VfsEntry& e : entries) bytes += e.name.size();
    reserve(entries.size(), bytes);
    for (const VfsEntry& e : entries) push_back(e);
}

void EntryList::reserve(std::size_t entries, std::size_t name_bytes) {
    records_.reserve(entries);
    if (!names_) names_ = std::make_shared<std::string>();
    // A buffer that other lists hold too is left as it is; push_back makes its own copy before
    // appending.
    if (names_.use_count() == 1) names_->reserve(name_bytes);
}

void EntryList::set(Record& r, const Attributes& a) {
    r.size = a.size;
    r.secs = a.mtime ? a.mtime->secs : 0;
    r.nanos = a.mtime ? a.mtime->nanos : 0;
    r.mode = a.mode;
    const std::uint32_t flags = (a.is_dir ? kDir : 0) | (a.is_symlink ? kSymlink : 0) | (a.mtime ? kTime : 0);
    // Keeps the low 24 bits and replaces the top byte, so the length must be in the record before
    // this runs. A 5-byte name of a directory with a time gives 5 | (5 << 24) = 0x05000005.
    r.length_flags = r.length() | (flags << kLengthBits);
}

void EntryList::push_back_at(std::uint32_t at, std::uint32_t length, const Attributes& attributes) {
    if (length >= (1u << kLengthBits)) throw std::length_error("a name of 16 MiB or more");
    if (!names_ || at + std::size_t{length} > names_->size()) throw std::out_of_range("a name outside the names");
    Record r{};
    r.name_at = at;
    r.length_flags = length;
    set(r, attributes);
    records_.push_back(r);
}

void EntryList::push_back(std::string_view name, const Attributes& attributes) {
    if (!names_) names_ = std::make_shared<std::string>();
    // Names another list holds too are copied before they grow.
    if (names_.use_count() > 1) names_ = std::make_shared<std::string>(*names_);
    if (names_->size() + name.size() > UINT32_MAX) throw std::length_error("names of 4 GiB or more");
    const auto at = static_cast<std::uint32_t>(names_->size());
    names_->append(name);
    // A name that is too long or a failed allocation throws after the append, so the buffer is cut
    // back to its old size.
    try {
        push_back_at(at, static_cast<std::uint32_t>(name.size()), attributes);
    } catch (...) {
        names_->resize(at);
        throw;
    }
}

void EntryList::set_attributes(std::size_t i, const Attributes& attributes) { set(records_[i], attributes); }

// Entries beyond the end of `keep` are dropped as well. The names of dropped entries stay in the
// buffer.
void EntryList::keep_only(std::span<const unsigned char> keep) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < records_.size(); ++i)
        if (i < keep.size() && keep[i]) records_[out++] = records_[i];
    records_.resize(out);
}

void EntryList::reorder(std::span<std::uint32_t> order) {
    // In place, one cycle of the permutation after the other; a done
    // position is marked in `order` by its own index.
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        const Record first = records_[start];
        // With records A B C and order 2 0 1, A is set aside, C moves to 0, B to 2, and A lands in
        // 1, giving C A B.
        std::size_t at = start;
        while (order[at] != start) {
            const std::size_t from = order[at];
            records_[at] = records_[from];
            order[at] = static_cast<std::uint32_t>(at);
            at = from;
        }
        records_[at] = first;
        order[at] = static_cast<std::uint32_t>(at);
    }
}

void EntryList::clear() {
    records_.clear();
    names_.reset();
}

EntryView EntryList::operator[](std::size_t i) const {
    const Record& r = records_[i];
    EntryView v;
    v.name = {names_->data() + r.name_at, r.length()};
    // The flag tells a missing time from one of zero seconds, as both are stored as 0.
    if (r.flags() & kTime) v.mtime = FileTime{r.secs, r.nanos};
    v.size = r.size;
    v.mode = r.mode;
    v.is_dir = r.flags() & kDir;
    v.is_symlink = r.flags() & kSymlink;
    return v;
}

std::vector<VfsEntry> EntryList::to_vector() const {
    std::vector<VfsEntry> out;
    out.reserve(size());
    for (EntryView v : *this) out.push_back(v.to_entry());
    return out;
}

}  // namespace zorvik::vfs
