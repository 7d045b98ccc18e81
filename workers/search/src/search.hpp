// One search: compiles the masks and the content query, walks the tree below
// the root (one pass, folders before their contents, in the order the system
// lists them), filters every entry and writes checkpoint, hit, failed and
// done events. A worker per core reads folders and tests the files in them;
// the calling thread only puts their results together and writes the events,
// in the order a walk on one thread would have met the files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "content.hpp"
#include "output.hpp"

namespace zorvik::search {

using search_protocol::SearchManifest;

struct SearchHooks {
    // Replaces the content test of one candidate (tests use it to raise a
    // panic inside the per-file boundary). Called on the workers, several at
    // once.
    std::function<ScanOutcome(ContentMatcher&, const std::string& path)> scan;
    // Called before each folder is read, with its path, on whichever thread
    // reads it (tests use it to make some folders slow).
    std::function<void(const std::string& path)> folder;
};

void run_search(const SearchManifest& manifest, EventWriter& out, const SearchHooks& hooks = {});

// A path with runs of "/" collapsed and a trailing "/" dropped ("/" stays).
std::string normalize_path(std::string_view path);

// The path of `name` below `dir`: one "/" between them, also when `dir`
// already ends in "/".
void join_into(std::string& out, std::string_view dir, std::string_view name);

}  // namespace zorvik::search
