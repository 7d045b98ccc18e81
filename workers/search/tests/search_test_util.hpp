// Helpers for the search program's tests: running a search into a file and
// reading its lines back.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "search.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::search::testing {

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Runs the search and returns its event lines.
inline std::vector<std::string> run_lines(const SearchManifest& m, const SearchHooks& hooks = {}) {
    test_support::TempFolder out_dir;
    std::string out_path = out_dir.sub("events");
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    {
        EventWriter w(fd);
        run_search(m, w, hooks);
    }
    ::close(fd);
    return split_lines(test_support::read_text(out_path));
}

inline std::string hit_line(const std::string& path) {
    std::string line = "{\"v\":1,\"hit\":{\"path\":";
    append_json_string(line, path);
    return line + "}}";
}

inline const std::string kDone = "{\"v\":1,\"done\":{\"reason\":\"complete\"}}";

// The paths of the hit lines, as a set.
inline std::set<std::string> hits(const std::vector<std::string>& lines) {
    std::set<std::string> out;
    const std::string head = "{\"v\":1,\"hit\":{\"path\":\"";
    for (const auto& l : lines) {
        if (l.rfind(head, 0) == 0) out.insert(l.substr(head.size(), l.size() - head.size() - 3));
    }
    return out;
}

// The regular files below `dir` in the order a walk on one thread meets
// them: each folder's entries as the system lists them, a folder's subtree
// in its place.
inline void walk_order(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_DIR) walk_order(dir + "/" + name, out);
        if (e->d_type == DT_REG) out.push_back(dir + "/" + name);
    }
    ::closedir(d);
}

inline std::vector<std::string> walk_order(const std::string& dir) {
    std::vector<std::string> out;
    walk_order(dir, out);
    return out;
}

inline SearchManifest manifest_for(const std::string& root) {
    SearchManifest m;
    m.root = root;
    return m;
}

}  // namespace zorvik::search::testing
