#include "multirename/rename_batch.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>

#include "zorvik/base/log.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::multirename {

namespace {

constexpr const char* kTarget = "zorvik::multirename";

// A name beside `path` that does not exist yet.
std::optional<std::string> free_temp_name(vfs::Vfs& vfs, const std::string& path, std::size_t n) {
    const std::string folder = base::path_parent(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = base::path_join(
            folder, ".zorvik-rename-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "-" +
                        std::to_string(attempt));
        if (!vfs.stat(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

BatchOutcome run_multi_rename_batch(vfs::Vfs& vfs, const std::vector<RenamePair>& pairs) {
    const auto started = std::chrono::steady_clock::now();
    const std::string scheme = vfs.scheme();
    BatchOutcome out;
    out.attempted = pairs.size();
    auto fail = [&](const RenamePair& p, const std::string& error, std::string now_at, bool stranded) {
        log::warn(kTarget, "multi-rename: rename failed", {{"error", error}, {"from", p.from}, {"to", p.to}});
        out.failures.push_back({p.from, p.to, error, std::move(now_at), stranded});
    };

    // A target that another pair moves away from is still taken when its
    // turn comes: such renames first set their file aside.
    std::set<std::string> sources;
    for (const auto& p : pairs) sources.insert(p.from);
    std::vector<std::optional<std::string>> aside(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& p = pairs[i];
        if (!sources.count(p.to)) continue;
        auto temp = free_temp_name(vfs, p.from, i);
        if (!temp) {
            fail(p, "no free temporary name", p.from, false);
            continue;
        }
        if (auto r = vfs.rename(p.from, *temp); !r) {
            fail(p, r.error().text(), p.from, false);
            continue;
        }
        aside[i] = std::move(*temp);
    }
    std::vector<bool> failed(pairs.size(), false);
    for (const auto& f : out.failures)
        for (std::size_t i = 0; i < pairs.size(); ++i)
            if (pairs[i].from == f.from && pairs[i].to == f.to) failed[i] = true;
    // The direct renames, in list order, then those set aside.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (aside[i] || failed[i]) continue;
        if (auto r = vfs.rename(pairs[i].from, pairs[i].to); !r) fail(pairs[i], r.error().text(), pairs[i].from, false);
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!aside[i]) continue;
        const auto& p = pairs[i];
        auto r = vfs.rename(*aside[i], p.to);
        if (r) continue;
        // Back to its own name when that is still free; else it stays
        // under the temporary name, and the user is told.
        if (vfs.rename(*aside[i], p.from)) fail(p, r.error().text(), p.from, false);
        else fail(p, r.error().text(), *aside[i], true);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    log::debug(kTarget, "multi_rename batch done",
               {{"op", "multi_rename"},
                {"files", std::to_string(pairs.size())},
                {"elapsed_ms", std::to_string(ms)},
                {"scheme", scheme}});
    return out;
}

}  // namespace zorvik::multirename
