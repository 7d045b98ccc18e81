/*
 * Merges two file listings into rows that pair entries by name. by_name sorts each side and drops
 * repeated names, then compare_dirs walks both sorted lists in step, asks verdict about names
 * found on both sides and fills in the default direction. next_direction later steps a row's
 * direction through the choices its kind allows. The merge depends on both sides being sorted by
 * the same byte comparison it uses itself.
 */
#include "compare/compare_dirs.hpp"

#include <algorithm>
#include <string_view>

namespace zorvik::compare {

namespace {

// The entries of a side sorted by name; of equal names the later one only.
// The names are sorted as views beside their entries, so that a comparison
// touches no entry.
std::vector<const SyncEntry*> by_name(const std::vector<SyncEntry>& side) {
    struct Key {
        std::string_view name;
        std::uint32_t index;
    };
    std::vector<Key> keys;
    keys.reserve(side.size());
    for (std::uint32_t i = 0; i < side.size(); ++i) keys.push_back({side[i].name, i});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        const int c = a.name.compare(b.name);
        // The index breaks ties because std::sort does not keep the order of equal elements. It
        // puts the later of two equal names last, which the filter below relies on.
        return c < 0 || (c == 0 && a.index < b.index);
    });
    std::vector<const SyncEntry*> out;
    out.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Skips an entry when the next one has the same name. Names a, b, a at indexes 0, 1, 2
        // sort to a0, a2, b1, and a2 and b1 remain.
        if (i + 1 < keys.size() && keys[i + 1].name == keys[i].name) continue;
        out.push_back(&side[keys[i].index]);
    }
    return out;
}

// With NameSize the times are ignored. Otherwise the newer side wins whatever the sizes are, so
// equal sizes with a later left time still give LeftNewer.
CompareKind verdict(const SyncEntry& l, const SyncEntry& r, CompareMode mode) {
    if (mode == CompareMode::NameSize) return l.size == r.size ? CompareKind::Same : CompareKind::Differs;
    if (l.size == r.size && !l.mtime && !r.mtime) return CompareKind::Same;
    if (l.size == r.size && l.mtime && r.mtime && *l.mtime == *r.mtime) return CompareKind::Same;
    // Must precede the comparisons below, which dereference both times. With one time missing,
    // neither side can be called newer.
    if (!l.mtime || !r.mtime) return CompareKind::Differs;
    if (*l.mtime > *r.mtime) return CompareKind::LeftNewer;
    if (*r.mtime > *l.mtime) return CompareKind::RightNewer;
    // Reached when the times are equal, and then the sizes differ, as equal ones returned earlier.
    return CompareKind::Differs;
}

}  // namespace

std::vector<SyncEntry> collect_sync_entries(const std::vector<vfs::VfsEntry>& entries) {
    std::vector<SyncEntry> out;
    for (const auto& e : entries)
        if (!e.is_dir) out.push_back({e.name, e.mtime, e.size});
    return out;
}

SyncDirection default_direction(CompareKind kind) {
    switch (kind) {
        case CompareKind::LeftOnly:
        case CompareKind::LeftNewer: return SyncDirection::ToRight;
        case CompareKind::RightOnly:
        case CompareKind::RightNewer: return SyncDirection::ToLeft;
        // Neither side is known to be better here, so nothing is copied unless the user picks a
        // direction.
        case CompareKind::Same:
        case CompareKind::Differs: return SyncDirection::Skip;
    }
    return SyncDirection::Skip;
}

SyncDirection next_direction(CompareKind kind, SyncDirection current) {
    using D = SyncDirection;
    // A file on one side toggles between its copy direction and Skip, since the other side has
    // nothing to copy back. Other kinds go round ToRight, ToLeft, Skip.
    if (kind == CompareKind::LeftOnly) return current == D::ToRight ? D::Skip : current == D::Skip ? D::ToRight : D::Skip;
    if (kind == CompareKind::RightOnly) return current == D::ToLeft ? D::Skip : current == D::Skip ? D::ToLeft : D::Skip;
    return current == D::ToRight ? D::ToLeft : current == D::ToLeft ? D::Skip : D::ToRight;
}

std::vector<CompareRow> compare_dirs(const std::vector<SyncEntry>& left, const std::vector<SyncEntry>& right,
                                     CompareMode mode) {
    const auto l = by_name(left);
    const auto r = by_name(right);
    std::vector<CompareRow> rows;
    rows.reserve(std::max(l.size(), r.size()));
    std::size_t i = 0, j = 0;
    while (i < l.size() || j < r.size()) {
        CompareRow row;
        // A side that has run out acts as if its next name sorted last, so the other side drains.
        // Left a, c and right b, c give a as LeftOnly, b as RightOnly and c with a verdict.
        const int order = i == l.size() ? 1 : j == r.size() ? -1 : l[i]->name.compare(r[j]->name);
        if (order < 0) {
            // The name is read before the index moves on in the next statement; swapping the two
            // would take the following entry's name or run past the end.
            row.name = l[i]->name;
            row.left = *l[i++];
            row.kind = CompareKind::LeftOnly;
        } else if (order > 0) {
            row.name = r[j]->name;
            row.right = *r[j++];
            row.kind = CompareKind::RightOnly;
        } else {
            row.name = l[i]->name;
            row.left = *l[i++];
            row.right = *r[j++];
            row.kind = verdict(*row.left, *row.right, mode);
        }
        row.direction = default_direction(row.kind);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace zorvik::compare
