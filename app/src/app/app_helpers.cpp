// Small pure helpers of the window's commands and dialogs.
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string_view>

#include "app/app.hpp"
#include "app/panel_helpers.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

// Free functions over their arguments: they keep no state between calls and can run in any order.
// The path functions work on the text of a path through the base path helpers, and the copy name
// search learns about the disk only through the callback it is given. The one lookup made here
// follows the link to the running program and falls back to "." when that fails. The last
// functions turn panel work and tabs into the forms the window uses.
std::string application_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    std::string parent = base::path_parent(exe.string());
    return parent.empty() ? std::string(".") : parent;
}

std::string shell_quote_path(const std::string& path) {
    static constexpr std::string_view special = "\t \n\"#$%&'()*;<=>?[\\`|~";
    if (path.find_first_of(special) == std::string::npos) return path;
    std::string out = "'";
    for (char c : path) {
        // Nothing can be escaped inside single quotes, so the quoting closes, adds an escaped
        // quote and opens again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

// Climbs from the path until the parent is the base: /a/b/c under /a gives /a/b. A path that is
// not below the base comes back unchanged.
std::string top_level_under(const std::string& base, const std::string& path) {
    std::string cur = path;
    for (;;) {
        std::string parent = base::path_parent(cur);
        if (base::same_path(parent, base)) return cur;
        // The top of the tree has no parent or is its own; without this stop the climb would never
        // end. It follows the base test so that a base of / still matches.
        if (parent.empty() || base::same_path(parent, cur)) return path;
        cur = parent;
    }
}

// With the suffix "copy", report.txt is tried as "report copy.txt", then "report copy 2.txt",
// until the callback reports a free path.
std::string unique_copy_name(const std::string& folder, const std::string& name, const std::string& suffix,
                             const std::function<bool(const std::string&)>& exists) {
    std::string stem = name;
    std::optional<std::string> ext;
    // A name with a leading dot stays whole, so .bashrc becomes ".bashrc copy"; otherwise only the
    // part after the last dot counts as the extension.
    if (!name.empty() && name.front() != '.') {
        auto dot = name.rfind('.');
        if (dot != std::string::npos) {
            stem = name.substr(0, dot);
            ext = name.substr(dot + 1);
        }
    }
    for (std::uint64_t n = 1;; ++n) {
        std::string cand = stem;
        cand.append(" ").append(suffix);
        if (n > 1) cand += " " + std::to_string(n);
        if (ext) cand += "." + *ext;
        std::string full = base::path_join(folder, cand);
        if (!exists(full)) return full;
    }
}

bool in_trash_folder(const std::string& path) {
    auto p = base::path_components(path);
    for (std::size_t i = 0; i < p.size(); ++i) {
        std::string_view c = p[i];
        if (c == ".Trash" || c == ".Trashes") return true;
        // A plain Trash folder counts only with "files" directly inside it; the prefix test also
        // takes in names such as .Trash-1000.
        if (c == "files" && i > 0 && (p[i - 1] == "Trash" || p[i - 1].starts_with(".Trash"))) return true;
    }
    return false;
}

std::vector<std::string> terminal_candidates(const std::string& desktop_session) {
    std::string s;
    for (char c : desktop_session) s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    auto has = [&](std::string_view w) { return s.find(w) != std::string::npos; };
    // The first match decides, by substring in lower case: "ubuntu:GNOME" stops here. An unknown
    // session gets an empty list.
    if (has("gnome") || has("ubuntu") || has("cinnamon")) return {"gnome-terminal", "ptyxis"};
    if (has("plasma") || has("kde")) return {"konsole"};
    if (has("xfce")) return {"xfce4-terminal"};
    if (has("lxde")) return {"lxterminal"};
    if (has("mate")) return {"mate-terminal"};
    return {};
}


AppTask panel_task(PanelTask t, PanelSide side) {
    // The side is captured by value, since the action may arrive after this call has returned.
    return std::move(t).map<Message>([side](PanelAction a) { return Message{msg::Panel{std::move(a), side}}; });
}

std::vector<std::string> tabs_to_locations(const std::vector<Tab>& tabs) {
    std::vector<std::string> out;
    out.reserve(tabs.size());
    for (const auto& t : tabs) out.push_back(t.saved_location());
    return out;
}

std::vector<plugin_host::PluginManifest> enabled_plugins(const App& app) {
    return manifests_not_in(app.manifests, app.config.disabled_plugins);
}

}  // namespace zorvik::app
