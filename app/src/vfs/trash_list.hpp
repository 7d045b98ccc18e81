// The trash view's listing: the entries of the home trash and of the user's
// trash folders on every mounted volume. Folders are opened one component at
// a time without following symbolic links, and a per-volume trash is used
// only when it passes the same rules as trashing into it: .Trash must be a
// real directory with the sticky bit, and the user's folders in it, like
// .Trash-<uid>, must be real directories owned by the user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvik::vfs {

struct TrashListing {
    std::vector<std::string> paths;  // sorted by components, no duplicates
    bool denied = false;             // a trash folder refused to be read
};

// `home_trash`: the home trash folder (holding files/); `uid`: the numeric
// owner of the home folder, nothing when unknown (then no volume is read).
TrashListing list_trash(const std::vector<std::string>& mount_points, const std::string& home_trash,
                        std::optional<uid_t> uid);

// The same for the running user: home_trash_dir(), the home folder's owner,
// and every volume of the mount table besides `mount_points`.
TrashListing list_trash(const std::vector<std::string>& mount_points);

// Creates the home trash's files and info folders when missing (errors ignored).
void ensure_home_trash();

}  // namespace zorvik::vfs
