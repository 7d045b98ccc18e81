// Changes of single entries (make folder, rename, remove, write, upload):
// each one writes the archive anew, carrying the entries it keeps.
#include "zip_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "lazy_library.hpp"
#include "plugin_support.hpp"

#include "zorvik/base/try.hpp"

namespace zorvik::zipvane {

// ---- changes ----

ZipPlugin::Plan ZipPlugin::current_plan() const {
    // The plan lists what the next archive shall hold. Handlers edit this copy and leave the index
    // alone; a record that is not live gets no item, so carry_records deletes its entry.
    Plan plan;
    const auto& records = index.records();
    plan.reserve(records.size());
    for (std::uint32_t i = 0; i < records.size(); ++i) {
        if (!index.live(i)) continue;
        const ZipRecord& rec = records[i];
        plan.push_back({i, index.key_of(rec.node), index.name(rec), rec.is_dir(), rec.unix_mode()});
    }
    return plan;
}

pp::PluginResult<void> ZipPlugin::carry_records(ArchiveWriter& writer, const Plan& plan, pp::PackProgress* progress) {
    zip_t* za = writer.zip();
    // A negative count becomes zero instead of a huge unsigned number.
    const auto count = static_cast<zip_uint64_t>(std::max<zip_int64_t>(libzip().zip_get_num_entries(za, 0), 0));
    // One slot per entry of the old archive, pointing to the plan item that claims it; an empty
    // slot means the entry is deleted.
    std::vector<const PlanItem*> keep(count, nullptr);
    std::vector<const PlanItem*> dir_items;
    // Finds records by their stored names when the archive moved under us.
    std::optional<std::unordered_map<std::string, zip_uint64_t>> by_name;
    auto locate = [&](const ZipRecord& rec) -> std::optional<zip_uint64_t> {
        const std::string raw = index.raw_name(rec);
        // The recorded position is tried first and trusted only if the raw name there still
        // matches. The name map is built at the first miss, and for duplicate names it holds the
        // last position.
        if (rec.cd_index < count) {
            const char* n = libzip().zip_get_name(za, rec.cd_index, ZIP_FL_ENC_RAW);
            if (n != nullptr && raw == n) return rec.cd_index;
        }
        if (!by_name) {
            by_name.emplace();
            for (zip_uint64_t i = 0; i < count; ++i)
                if (const char* n = libzip().zip_get_name(za, i, ZIP_FL_ENC_RAW)) (*by_name)[n] = i;
        }
        auto it = by_name->find(raw);
        if (it == by_name->end()) return std::nullopt;
        return it->second;
    };
    for (const PlanItem& item : plan) {
        if (item.is_dir) {
            dir_items.push_back(&item);
            continue;
        }
        if (item.record == kNoRecord) continue;  // the pending file
        if (!file) return fail(PluginErrorKind::Other, "archive changed on disk");
        auto idx = locate(index.records()[item.record]);
        // Two items claiming one entry would silently lose one of them, so this counts as a
        // changed archive too.
        if (!idx || keep[*idx] != nullptr) return fail(PluginErrorKind::Other, "archive changed on disk");
        keep[*idx] = &item;
        if (progress != nullptr) progress->tick(item.name);
    }
    // Directory entries are deleted here as well, since they never claim a slot; the plan's
    // directories are added anew below. libzip keeps the other positions unchanged until the
    // archive is closed, so `keep` stays valid.
    for (zip_uint64_t i = 0; i < count; ++i)
        if (keep[i] == nullptr && libzip().zip_delete(za, i) != 0) return std::unexpected(writer.last_error());
    // Renames go through a temporary name so that two entries can swap names.
    std::vector<std::pair<zip_uint64_t, std::string>> renames;
    // Compares the name to be written with the indexed one, so an entry is also renamed when
    // write_name had to replace an unsafe stored name.
    for (zip_uint64_t i = 0; i < count; ++i) {
        if (keep[i] == nullptr) continue;
        std::string name = write_name(keep[i]->key, keep[i]->name, false);
        if (name != index.name(index.records()[keep[i]->record])) renames.emplace_back(i, std::move(name));
    }
    // libzip refuses a name another entry still holds. All old names are therefore given up first,
    // and the position in the temporary name keeps those apart.
    for (const auto& [i, name] : renames)
        if (libzip().zip_file_rename(za, i, fmt::format("\x01zipvane-rename-{}", i).c_str(), 0) != 0)
            return std::unexpected(writer.last_error());
    for (const auto& [i, name] : renames)
        if (libzip().zip_file_rename(za, i, name.c_str(), ZIP_FL_ENC_UTF_8) != 0) return std::unexpected(writer.last_error());
    const auto [date, time] = dos_now();
    for (const PlanItem* item : dir_items) {
        ZORVIK_TRY_ASSIGN(auto idx, writer.add_dir(write_name(item->key, item->name, true)));
        // Every directory gets the time of this rewrite, but keeps its permission bits, or 0755
        // when it had none recorded.
        auto r = writer.set_times_and_mode(idx, date, time, 040000 | file_mode_bits(item->mode, 0755), true);
        if (!r) return r;
    }
    return {};
}

pp::PluginResult<void> ZipPlugin::zip_rewrite(const Plan& plan, PendingWrite* pending) {
    // Steps run in a fixed order: carry the old entries, add the pending one, set the comment,
    // commit. A failure before the commit returns without reloading the index.
    ZORVIK_TRY_ASSIGN(auto writer, ArchiveWriter::open(archive_path, CommitMode::Replace));
    if (auto carried = carry_records(*writer, plan, nullptr); !carried) return carried;
    if (pending != nullptr) {
        // The pending file is the item without a record whose key matches; a folder being made has
        // no record either, hence the directory test.
        const PlanItem* item = nullptr;
        for (const PlanItem& p : plan)
            if (p.record == kNoRecord && !p.is_dir && p.key == pending->key) item = &p;
        if (item == nullptr) return fail(PluginErrorKind::Other, "internal error: no pending entry");
        const std::string name = write_name(item->key, item->name, false);
        ZORVIK_TRY_ASSIGN(auto idx, pending->fd ? writer->add_local(name, {}, std::move(pending->fd), pending->size)
                                                : writer->add_memory(name, std::move(pending->data)));
        const auto [date, time] = dos_now();
        // Marks a regular file and keeps only the permission bits of the mode.
        if (auto r = writer->set_times_and_mode(idx, date, time, 0100000 | file_mode_bits(item->mode, 0644), false); !r)
            return r;
        if (auto r = writer->set_method(idx, false, 6); !r) return r;
        if (const std::string* pw = write_password())
            if (auto r = writer->set_aes256(idx, *pw); !r) return r;
    }
    if (auto r = writer->set_comment(comment); !r) return r;
    if (auto r = writer->commit(); !r) return r;
    // Positions and offsets in the old index no longer fit the file just written.
    load_index();
    return {};
}

namespace {

// The slash test keeps siblings apart: "/a" covers "/a/b" but not "/ab". It does not work for the
// root as base, which the callers refuse beforehand.
bool at_or_under(const std::string& key, const std::string& base) {
    return key == base || (key.size() > base.size() && key.starts_with(base) && key[base.size()] == '/');
}

}  // namespace

pp::PluginResult<void> ZipPlugin::mkdir(const std::string& path) {
    ensure_index();
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    if (index.find(key)) return fail(PluginErrorKind::AlreadyExists, fmt::format("already exists: {}", key));
    if (auto e = check_new_path(key)) return std::unexpected(*e);
    Plan plan = current_plan();
    // The trailing slash makes the name a directory's. Only this folder is added, not any missing
    // parents.
    plan.push_back({kNoRecord, key, std::string(pp::trim_leading_slash(key)) + "/", true, 0755u});
    return zip_rewrite(plan, nullptr);
}

pp::PluginResult<void> ZipPlugin::rename(const std::string& from_path, const std::string& to_path) {
    ensure_index();
    if (auto e = guards()) return std::unexpected(*e);
    const std::string from = pp::normalize_vfs_path(from_path);
    const std::string to = pp::normalize_vfs_path(to_path);
    // An existing target is never overwritten, and this also catches renaming a path to itself.
    if (index.find(to)) return fail(PluginErrorKind::AlreadyExists, fmt::format("already exists: {}", to));
    auto source = index.find(from);
    if (!source) return fail(PluginErrorKind::NotFound, fmt::format("no such path: {}", from));
    // With slashes appended, "/a" to "/a/b" is refused while "/a" to "/ab" passes.
    if (from == "/" || (to + "/").starts_with(from + "/"))
        return fail(PluginErrorKind::Other, "cannot rename a directory into itself");
    if (auto e = check_new_path(to)) return std::unexpected(*e);
    // Asked of the node, not of a record, so the items below are moved even if the folder has no
    // entry of its own.
    const bool is_dir = index.node(*source).in_dirs;
    Plan plan = current_plan();
    for (PlanItem& item : plan) {
        if (!(item.key == from || (is_dir && at_or_under(item.key, from)))) continue;
        // From "/a" to "/x", the item "/a/b.txt" keeps its tail "/b.txt" and becomes "/x/b.txt".
        item.key = item.key == from ? to : to + item.key.substr(from.size());
        item.name = std::string(pp::trim_leading_slash(item.key)) + (item.is_dir ? "/" : "");
    }
    return zip_rewrite(plan, nullptr);
}

pp::PluginResult<void> ZipPlugin::remove(const std::string& path, bool recursive) {
    ensure_index();
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    if (key == "/") return fail(PluginErrorKind::Other, "cannot remove the archive root");
    auto id = index.find(key);
    if (!id) return fail(PluginErrorKind::NotFound, fmt::format("no such path: {}", key));
    Plan plan = current_plan();
    if (index.node(*id).in_dirs) {
        if (!recursive && index.node(*id).child_count > 0)
            return fail(PluginErrorKind::Other, "directory not empty (use recursive remove)");
        // Drops the folder's own item and everything below it; without `recursive`, the check
        // above has made sure there are no children.
        std::erase_if(plan, [&](const PlanItem& item) { return at_or_under(item.key, key); });
    } else {
        std::erase_if(plan, [&](const PlanItem& item) { return item.key == key; });
    }
    return zip_rewrite(plan, nullptr);
}

pp::PluginResult<void> ZipPlugin::zip_write_entry(const std::string& path, PendingWrite pending) {
    ensure_index();
    if (auto e = guards()) return std::unexpected(*e);
    const std::string key = pp::normalize_vfs_path(path);
    auto id = index.find(key);
    if (id && index.node(*id).in_dirs)
        return fail(PluginErrorKind::AlreadyExists, fmt::format("is a directory: {}", key));
    if (auto e = check_new_path(key)) return std::unexpected(*e);
    Plan plan = current_plan();
    // A replaced file passes its Unix mode on to the new one; a new file gets 0644.
    std::optional<std::uint32_t> mode = 0644u;
    if (const ZipRecord* old = id ? index.record_at(*id) : nullptr; old != nullptr && old->unix_mode())
        mode = old->unix_mode();
    // The old item has to leave the plan, so that carry_records deletes its entry before the new
    // one is added under the same name.
    std::erase_if(plan, [&](const PlanItem& item) { return item.key == key; });
    plan.push_back({kNoRecord, key, std::string(pp::trim_leading_slash(key)), false, mode});
    // zip_rewrite finds the new item by this key.
    pending.key = key;
    return zip_rewrite(plan, &pending);
}

pp::PluginResult<void> ZipPlugin::write(const std::string& path, std::string data) {
    PendingWrite pending;
    pending.data = std::move(data);
    return zip_write_entry(path, std::move(pending));
}

pp::PluginResult<void> ZipPlugin::upload_local(const std::string& local_source, const std::string& destination,
                                               std::uint64_t offset, std::uint64_t /*length*/) {
    // Each upload writes a complete entry, so there is no partial one to continue.
    if (offset != 0) return fail(PluginErrorKind::Unsupported, "packer upload cannot resume at an offset");
    base::UniqueFd fd(::open(local_source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(PluginError::last_os_error());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(PluginError::last_os_error());
    // Opening a directory read-only succeeds, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) return std::unexpected(PluginError::from_errno(EISDIR));
    PendingWrite pending;
    pending.fd = std::move(fd);  // streamed into the archive, never read whole
    // The size comes from the open file, not from the length in the request.
    pending.size = static_cast<std::uint64_t>(st.st_size);
    return zip_write_entry(destination, std::move(pending));
}
}  // namespace zorvik::zipvane
