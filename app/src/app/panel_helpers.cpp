#include "app/panel_helpers.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/text.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

namespace {



}  // namespace

std::optional<std::string> path_file_stem(const std::string& path) {
    if (path == ".." || path.ends_with("/..")) return std::string("..");
    auto name = base::path_file_name(path);
    if (!name) return std::nullopt;
    auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name->substr(0, dot);
}

std::optional<std::string> path_extension(const std::string& path) {
    auto name = base::path_file_name(path);
    if (!name || *name == "..") return std::nullopt;
    auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

std::vector<std::pair<std::string, std::string>> copy_pairs(const std::vector<std::string>& sources,
                                                            const std::string& folder, const std::string& suffix,
                                                            const std::function<bool(const std::string&)>& exists) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : sources) {
        auto name = base::path_file_name(s);
        if (!name) continue;
        std::string target = base::path_join(folder, *name);
        if (target == s) target = unique_copy_name(folder, *name, suffix, exists);
        out.emplace_back(s, std::move(target));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> changed_rows_paths(const std::vector<RenamePlanRow>& rows,
                                                                    const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : rows) {
        if (r.conflict || r.new_name == r.old_name) continue;
        out.emplace_back(base::path_join(folder, r.old_name), base::path_join(folder, r.new_name));
    }
    return out;
}

std::vector<MarkedEntry> marked_entries(const Tab& tab) {
    std::vector<MarkedEntry> out;
    for (const auto& e : tab.entries)
        if (tab.marked.count(e.name)) out.push_back({e.name, e.mtime});
    return out;
}

std::optional<CompareSide> compare_side_record(const VfsEntry* entry) {
    if (!entry) return std::nullopt;
    return CompareSide{entry->name, entry->mtime, entry->size};
}

std::vector<CompareSide> collect_file_entries(const std::vector<VfsEntry>& entries) {
    std::vector<CompareSide> out;
    for (const auto& e : entries)
        if (!e.is_dir) out.push_back({e.name, e.mtime, e.size});
    return out;
}

std::vector<std::string> marked_paths(const Tab& tab, bool files_only) {
    std::vector<std::string> out;
    for (const auto& e : tab.entries)
        if (tab.marked.count(e.name) && !(files_only && e.is_dir)) out.push_back(base::path_join(tab.location, e.name));
    return out;
}

std::vector<std::string> marked_or_cursor(const Tab& tab) {
    if (!tab.marked.empty()) return marked_paths(tab, false);
    if (auto n = tab.cursor_name()) return {base::path_join(tab.location, *n)};
    return {};
}

std::vector<std::string> shown_dir_names(const Tab& tab) {
    std::vector<std::string> out;
    for (const VfsEntry* e : tab.visible_entries())
        if (e->is_dir) out.push_back(e->name);
    return out;
}

std::vector<std::string> dir_completions(const std::vector<VfsEntry>& entries, const std::string& typed_lower) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        if (e.is_dir && lower_utf8(e.name).starts_with(typed_lower)) out.push_back(e.name);
    return out;
}

std::optional<std::string> cursor_dir_path(const Tab& tab) {
    auto i = tab.cursor_entry();
    if (!i) return std::nullopt;
    auto shown = tab.visible_entries();
    if (*i >= shown.size() || !shown[*i]->is_dir) return std::nullopt;
    return base::path_join(tab.location, shown[*i]->name);
}

std::vector<std::string> existing_path_lines(std::string_view text,
                                             const std::function<bool(const std::string&)>& exists) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string line(base::trim_space(text.substr(0, nl)));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && exists(line)) out.push_back(std::move(line));
    }
    return out;
}

std::vector<PackerChoice> packer_choices(const std::vector<plugin_host::PluginManifest>& manifests,
                                         const std::vector<std::string>& disabled_plugins) {
    std::vector<PackerChoice> out;
    for (const auto& m : manifests) {
        if (m.kind != plugin_host::PluginKind::Packer) continue;
        if (std::find(disabled_plugins.begin(), disabled_plugins.end(), m.id) != disabled_plugins.end()) continue;
        if (!m.packer || !m.packer->can_pack) continue;
        std::string ext;
        if (!m.packer->extensions.empty()) {
            ext = m.packer->extensions.front();
            ext.erase(0, ext.find_first_not_of('.') == std::string::npos ? ext.size() : ext.find_first_not_of('.'));
        }
        out.push_back({m.id, m.name, ext, m.packer->compression_levels, m.packer->supports_password,
                       m.packer->supports_chunking, m.packer->supports_encrypt_names});
    }
    return out;
}

std::vector<plugin_host::PluginManifest> manifests_not_in(const std::vector<plugin_host::PluginManifest>& manifests,
                                                          const std::vector<std::string>& ids) {
    std::vector<plugin_host::PluginManifest> out;
    for (const auto& m : manifests)
        if (std::find(ids.begin(), ids.end(), m.id) == ids.end()) out.push_back(m);
    return out;
}

std::vector<std::string> manifest_ids_in(const std::vector<plugin_host::PluginManifest>& manifests,
                                         const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& m : manifests)
        if (same_path(m.manifest_dir, folder)) out.push_back(m.id);
    return out;
}

std::vector<SyncCopyPair> sync_copy_pairs(const std::vector<SyncRow>& rows, const std::string& left,
                                          const std::string& right) {
    std::vector<SyncCopyPair> out;
    for (const auto& r : rows) {
        if (r.direction == 2) continue;
        if (r.direction == 0)
            out.push_back({base::path_join(left, r.name), base::path_join(right, r.name), true});
        else
            out.push_back({base::path_join(right, r.name), base::path_join(left, r.name), false});
    }
    return out;
}

std::vector<std::uint8_t> vanished_local_sides(const App& app, const std::vector<std::uint8_t>& sides,
                                               const std::function<bool(const std::string&)>& is_dir) {
    std::vector<std::uint8_t> out;
    for (auto s : sides) {
        if (s > kRight) continue;
        const Tab& t = app.panels[s].active_tab();
        if (!t.vfs || t.vfs->scheme() != "file") continue;
        if (!is_dir(t.location)) out.push_back(s);
    }
    return out;
}

std::optional<float> scroll_row_into_view(std::uint64_t row, float row_height, float offset, float viewport_height) {
    float next;
    if (viewport_height <= 0) {
        next = row_height * static_cast<float>(row < 2 ? 0 : row - 2);
    } else {
        const float top = static_cast<float>(row) * row_height;
        if (offset > top)
            next = top;
        else if (top + row_height > offset + viewport_height)
            next = top + row_height - viewport_height;
        else
            return std::nullopt;
    }
    return std::max(next, 0.0f);
}

}  // namespace zorvik::app
