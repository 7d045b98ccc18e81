#include "trash/delete_batch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "trash/freedesktop_trash.hpp"
#include "trash/records_ahead.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/temp_dir.hpp"

namespace zorvik::trash {

std::expected<void, std::string> trash_or_delete_batch(const std::vector<std::string>& paths,
                                                       const std::atomic<bool>& stop,
                                                       const DeleteProgress& progress, bool permanent,
                                                       RecordsAhead* ahead) {
    // A batch of its own writes its records ahead; what it did not reach
    // when it ends leaves no record.
    std::optional<RecordsAhead> own;
    if (!permanent && !ahead && paths.size() > 1) {
        own.emplace(TrashContext::from_environment());
        own->add(paths);
        ahead = &*own;
    }
    std::uint64_t i = 0;
    for (const auto& path : paths) {
        if (stop.load(std::memory_order_relaxed)) return {};
        if (progress) progress(path, i);
        if (permanent) {
            if (auto done = remove_permanently(path); !done) return done;
        } else if (auto done = ahead ? ahead->trash(path) : trash_path(path); !done) {
            return std::unexpected("Error during a `trash` operation: " + base::name_failure(path, done.error().description));
        }
        ++i;
    }
    return {};
}

std::expected<void, std::string> remove_permanently(const std::string& path) {
    // Most of what is deleted is files (or links): unlinked without a look
    // first. A folder refuses (EISDIR here, EPERM elsewhere) and goes as a tree.
    if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        struct stat st;
        if ((err != EISDIR && err != EPERM) || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::unexpected(base::name_failure(path, base::os_error_text(err)));
        std::string failed;
        if (int tree = base::remove_tree(path, &failed))
            return std::unexpected(base::name_failure(failed.empty() ? path : failed, base::os_error_text(tree)));
    }
    remove_trash_info(path);
    return {};
}

void remove_trash_info(const std::string& path) {
    const std::string files = base::path_parent(path);
    if (files.empty() || files == path) return;
    if (base::path_file_name(files) != std::optional<std::string>("files")) return;
    const std::string trash = base::path_parent(files);
    if (trash.empty() || trash == files) return;
    const auto trash_name = base::path_file_name(trash);
    if (!trash_name) return;
    bool is_trash = *trash_name == "Trash" || trash_name->starts_with(".Trash");
    if (!is_trash && trash_name->find_first_not_of("0123456789") == std::string::npos) {
        // $topdir/.Trash/$uid, the shared per-volume trash's own folder.
        is_trash = base::path_file_name(base::path_parent(trash)) == std::optional<std::string>(".Trash");
    }
    if (!is_trash) return;
    struct stat st;
    if (::stat(trash.c_str(), &st) != 0) return;
    const auto name = base::path_file_name(path);
    if (!name || name->empty()) return;
    const std::string record = base::path_join(base::path_join(trash, "info"), *name + ".trashinfo");
    ::unlink(record.c_str());  // a missing record (or no permission) is no failure
}

}  // namespace zorvik::trash
