// The requests the copy engine sends a network plugin for a folder of small
// files, for the benchmark drivers of the network plugins: up, for every
// file, is the target there, make its folder, upload, check its size; down,
// list the folder, then stat and download each file.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "zorvik/plugin_protocol/plugin.hpp"

namespace zorvik::bench {

inline int copy_failed(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

inline int upload_many(plugin_protocol::VfsPlugin& fs, const std::string& local_dir, const std::string& remote_dir) {
    (void)fs.mkdir(remote_dir);
    for (const auto& e : std::filesystem::directory_iterator(local_dir)) {
        const std::string target = remote_dir + "/" + e.path().filename().string();
        if (fs.stat(target)) return copy_failed("target exists: " + target);
        (void)fs.mkdir(remote_dir);
        const auto size = static_cast<std::uint64_t>(e.file_size());
        if (auto r = fs.upload_local(e.path().string(), target, 0, size); !r) return copy_failed(r.error().message);
        auto st = fs.stat(target);
        if (!st || st->size != size) return copy_failed("size check failed: " + target);
    }
    return 0;
}

inline int download_many(plugin_protocol::VfsPlugin& fs, const std::string& remote_dir, const std::string& local_dir) {
    auto entries = fs.list(remote_dir);
    if (!entries) return copy_failed(entries.error().message);
    for (const auto& e : *entries) {
        const std::string src = remote_dir + "/" + e.name;
        auto st = fs.stat(src);
        if (!st) return copy_failed(st.error().message);
        if (auto r = fs.download_local(src, local_dir + "/" + e.name, 0, st->size); !r)
            return copy_failed(r.error().message);
    }
    return 0;
}

}  // namespace zorvik::bench
