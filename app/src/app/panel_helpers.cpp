/*
 * Small helpers that turn names, listings and plugin manifests into the plain lists that panel
 * operations work on. They read their arguments and return fresh results, changing no panel state.
 * Where the disk must be asked, the caller passes in a predicate (`exists`, `is_dir`), so the
 * caller decides how and where that lookup runs. Items that cannot be used are left out of the
 * result, so it may be shorter than the input or empty.
 */
#include "app/panel_helpers.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/text.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/plugin_host/selection.hpp"

namespace zorvik::app {

// Cuts at the last dot only: "a.tar.gz" gives "a.tar". A leading dot does not count, so ".profile"
// stays whole.
std::optional<std::string> path_file_stem(const std::string& path) {
    if (path == ".." || path.ends_with("/..")) return std::string("..");
    auto name = base::path_file_name(path);
    if (!name) return std::nullopt;
    auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name->substr(0, dot);
}

// The counterpart of path_file_stem, without the dot: "a.tar.gz" gives "gz". A name ending in a
// dot gives an empty string, not nothing.
std::optional<std::string> path_extension(const std::string& path) {
    auto name = base::path_file_name(path);
    // The last dot of ".." is at index 1, so without this test it would pass for a name with an
    // empty extension.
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
        // Copying "/a/x" into "/a" would make the file its own target, so only this case gets a
        // new name. Other targets are not looked up here.
        if (same_path(target, s)) target = unique_copy_name(folder, *name, suffix, exists);
        out.emplace_back(s, std::move(target));
    }
    return out;
}

std::vector<multirename::RenamePair> changed_rows_paths(const std::vector<multirename::RenameRow>& rows,
                                                        const std::string& folder) {
    std::vector<multirename::RenamePair> out;
    for (const auto& r : rows) {
        // A row in conflict is dropped while the rest of the batch goes on.
        if (r.conflict || r.new_name == r.old_name) continue;
        out.push_back({base::path_join(folder, r.old_name), base::path_join(folder, r.new_name)});
    }
    return out;
}

// Walks the listing rather than the marks, so paths come in displayed order and a mark without a
// listed entry yields nothing.
std::vector<std::string> marked_paths(const Tab& tab, bool files_only) {
    std::vector<std::string> out;
    for (const EntryView e : tab.entries)
        if (tab.marked.count(std::string(e.name)) && !(files_only && e.is_dir))
            out.push_back(base::path_join(tab.location, e.name));
    return out;
}

std::vector<std::string> marked_or_cursor(const Tab& tab) {
    // Any mark rules out the cursor, even when no marked name is in the listing and the result is
    // empty.
    if (!tab.marked.empty()) return marked_paths(tab, false);
    if (auto n = tab.cursor_name()) return {base::path_join(tab.location, *n)};
    return {};
}

// Matching ignores case, and an empty `typed` matches every directory. Each hit keeps its
// lower-cased name as the sort key, while the original spelling is returned.
std::vector<std::string> dir_completions(const std::vector<VfsEntry>& entries, const std::string& typed) {
    const std::string prefix = lower_utf8(typed);
    std::vector<std::pair<std::string, std::string>> hits;
    for (const auto& e : entries) {
        if (!e.is_dir) continue;
        std::string lower = lower_utf8(e.name);
        if (lower.starts_with(prefix)) hits.emplace_back(std::move(lower), e.name);
    }
    // Being stable, the sort leaves "Docs" and "docs" in the order of `entries`.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::string> out;
    out.reserve(hits.size());
    for (auto& h : hits) out.push_back(std::move(h.second));
    return out;
}

std::vector<std::string> existing_path_lines(std::string_view text,
                                             const std::function<bool(const std::string&)>& exists) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string line(base::trim_space(text.substr(0, nl)));
        // Without a newline the line above took all the remaining text, so emptying it ends the
        // loop. For "a\nb" the rest is "b", then nothing.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && exists(line)) out.push_back(std::move(line));
    }
    return out;
}

std::vector<PackerChoice> packer_choices(const std::vector<plugin_host::PluginManifest>& manifests,
                                         const std::vector<std::string>& disabled_plugins) {
    std::vector<PackerChoice> out;
    for (const plugin_host::PluginManifest* m : plugin_host::pack_capable_packers(manifests, disabled_plugins)) {
        std::string ext;
        if (!m->packer->extensions.empty()) {
            ext = m->packer->extensions.front();
            // Strips every leading dot: ".tar.gz" becomes "tar.gz", and a text of dots alone
            // becomes empty.
            ext.erase(0, ext.find_first_not_of('.') == std::string::npos ? ext.size() : ext.find_first_not_of('.'));
        }
        out.push_back({m->id, m->name, ext, m->packer->compression_levels, m->packer->supports_password,
                       m->packer->supports_chunking, m->packer->supports_encrypt_names});
    }
    return out;
}

// Keeps the order of `manifests`; with no `ids` it copies them all.
std::vector<plugin_host::PluginManifest> manifests_not_in(const std::vector<plugin_host::PluginManifest>& manifests,
                                                          const std::vector<std::string>& ids) {
    std::vector<plugin_host::PluginManifest> out;
    for (const auto& m : manifests)
        if (std::find(ids.begin(), ids.end(), m.id) == ids.end()) out.push_back(m);
    return out;
}

std::vector<std::uint8_t> vanished_local_sides(const App& app, const std::vector<std::uint8_t>& sides,
                                               const std::function<bool(const std::string&)>& is_dir) {
    std::vector<std::uint8_t> out;
    for (auto s : sides) {
        // Must come before the lookup below, since `s` indexes the panels.
        if (s > kRight) continue;
        const Tab& t = app.panels[s].active_tab();
        // `is_dir` is asked only about "file" locations; a tab without a file system is passed
        // over, not reported as vanished.
        if (!t.vfs || t.vfs->scheme() != "file") continue;
        if (!is_dir(t.location)) out.push_back(s);
    }
    return out;
}

}  // namespace zorvik::app
