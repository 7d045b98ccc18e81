/*
 * Runs the file-system step behind a dialog in one blocking call and turns the outcome, refusals
 * included, into a plain result struct. The functions share no state, so each can run on its own;
 * side, location and folder pass through untouched so that the answer can be matched to its
 * request. Most are a single vfs call or a tree walk. Renaming takes more: rename_entry_task
 * either renames directly or goes through overwriting_rename, which tries local system calls first
 * and falls back to a sequence of vfs renames.
 */
#include "ops/dialog_tasks.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "i18n/i18n.hpp"
#include "ops/vfs_copy.hpp"
#include "zorvik/base/atomic_file.hpp"
#include "zorvik/base/dir_walk.hpp"
#include "zorvik/base/log.hpp"
#include "zorvik/base/os_error.hpp"
#include "zorvik/base/path.hpp"
#include "zorvik/base/temp_dir.hpp"

namespace zorvik::ops {

using vfs::VfsErrorKind;

UnlockResult unlock_archive_task(VfsPtr vfs, std::string password, std::string location, std::uint8_t side) {
    UnlockResult out;
    out.location = std::move(location);
    out.side = side;
    auto r = vfs->unlock(std::move(password));
    if (r) {
        out.outcome = UnlockResult::Outcome::Unlocked;
    } else if (r.error().kind() == VfsErrorKind::WrongPassword) {
        // No error text is set here; the outcome alone tells this case from a general failure.
        out.outcome = UnlockResult::Outcome::WrongPassword;
    } else {
        out.outcome = UnlockResult::Outcome::Failed;
        out.error = r.error().text();
    }
    // The handle goes back whatever the outcome, and is moved only now because unlock above still
    // needed it.
    out.vfs = std::move(vfs);
    return out;
}

ReloadAndSelect make_folder_task(const VfsPtr& vfs, std::string path, std::uint8_t side) {
    std::optional<std::string> error;
    if (auto r = vfs->mkdir(path); !r) {
        error = r.error().text();
        log::warn("zorvik::app::dialog_execute", "mkdir failed", {{"error", *error}});
    }
    // The path is returned even when mkdir failed, so callers must look at the error before
    // assuming the folder was created.
    return {side, std::move(path), std::move(error)};
}

PackScanResult scan_pack_sources_task(const std::vector<std::string>& paths) {
    PackScanResult out;
    base::WalkOptions opts;
    opts.follow_root = false;
    opts.follow_links = false;
    // Regular files are recognised by their metadata below; an entry without it is not counted.
    opts.with_stat = true;
    for (const auto& p : paths) {
        base::walk_dir(
            p, opts,
            [&](const base::WalkEntry& e) {
                if (e.is_symlink) {
                    // Each link counts, but only the first few with valid UTF-8 paths are kept:
                    // eight such links give a count of 8 and five paths. A link with an invalid
                    // path takes no slot.
                    out.link_count += 1;
                    if (out.link_paths.size() < kPackScanKeptLinks && base::is_valid_utf8(e.path))
                        out.link_paths.push_back(e.path);
                } else if (e.st && S_ISREG(e.st->st_mode)) {
                    out.file_count += 1;
                }
                return base::WalkControl::Continue;
            },
            nullptr);
    }
    return out;
}

namespace {

// Replaces what is at `to` by `from` so that a crash at any point leaves
// both, or the new one: on the local disk in one step (a rename over a
// file, else an exchange of the two names after which the old target is
// removed under the source's name); elsewhere the old target is set aside
// under a temporary name beside it, put back when the rename fails and
// removed once it succeeded.
std::expected<void, std::string> overwriting_rename(const VfsPtr& vfs, const std::string& from,
                                                    const std::string& to) {
    if (vfs->scheme() == "file") {
        struct stat src, dst;
        if (::lstat(from.c_str(), &src) == 0 && ::lstat(to.c_str(), &dst) == 0) {
            // A plain rename cannot put a file over a folder or replace a filled folder, so a
            // folder on either side needs the exchange. Because of lstat, a link to a folder
            // counts as a non-folder and is itself replaced.
            if (!S_ISDIR(src.st_mode) && !S_ISDIR(dst.st_mode)) {
                if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(base::last_os_error_text());
                return {};
            }
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
                std::string failed;
                // After the exchange the source's name holds the old target, so this removes the
                // old content. If it fails, the new entry is already in place under its final
                // name.
                if (int err = base::remove_tree(from, &failed))
                    return std::unexpected(i18n::tr_args(
                        "rename-old-target-kept",
                        {{"target", base::display_lossy(to)},
                         {"kept", base::display_lossy(from)},
                         {"error", base::name_failure(failed.empty() ? from : failed, base::os_error_text(err))}}));
                return {};
            }
            // Other errors, such as a denied permission, end the attempt with both names
            // unchanged.
            if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(base::last_os_error_text());
            // A file system without the exchange: set aside as below.
        }
    }
    const std::string aside = base::temp_path_beside(to);
    if (auto r = vfs->rename(to, aside); !r) {
        // A target that does not exist leaves nothing to set aside, so a direct rename is enough.
        if (!is_not_found(r.error()))
            return std::unexpected("could not remove existing target: " + r.error().text());
        if (auto rr = vfs->rename(from, to); !rr) return std::unexpected(rr.error().text());
        return {};
    }
    if (auto r = vfs->rename(from, to); !r) {
        // A failed restore is only logged; the caller still gets the error of the rename that
        // caused it.
        if (auto back = vfs->rename(aside, to); !back)
            log::warn("zorvik::app::dialog", "could not restore the old target",
                      {{"path", base::display_lossy(aside)}, {"error", back.error().text()}});
        return std::unexpected(r.error().text());
    }
    // The rename has already succeeded, so a leftover under the temporary name does not turn the
    // result into a failure.
    if (auto r = vfs->remove(aside, true); !r)
        log::warn("zorvik::app::dialog", "could not remove the replaced target",
                  {{"path", base::display_lossy(aside)}, {"error", r.error().text()}});
    return {};
}

}  // namespace

ReloadAndSelect rename_entry_task(const VfsPtr& vfs, std::string old_path, std::string new_path, bool overwrite,
                                  std::uint8_t side) {
    std::expected<void, std::string> result;
    if (overwrite) {
        result = overwriting_rename(vfs, old_path, new_path);
    } else if (auto r = vfs->rename(old_path, new_path); !r) {
        result = std::unexpected(r.error().text());
    }
    if (!result) {
        log::warn("zorvik::app::dialog", "rename failed", {{"error", result.error()}});
        // On failure the cursor goes to the old path, which still exists when only the removal
        // after an exchange failed.
        return {side, std::move(old_path), std::move(result.error())};
    }
    return {side, std::move(new_path), std::nullopt};
}

AttributesResult set_permissions_task(const VfsPtr& vfs, std::vector<std::string> paths, std::uint32_t mode,
                                      std::string folder, std::uint8_t side) {
    AttributesResult out;
    out.folder = std::move(folder);
    out.side = side;
    for (auto& p : paths) {
        // One refusal does not stop the rest: if the second of three paths fails, the third is
        // still tried and one pair is returned.
        if (auto r = vfs->set_perms(p, mode); !r) out.failures.emplace_back(std::move(p), r.error().text());
    }
    return out;
}

}  // namespace zorvik::ops
