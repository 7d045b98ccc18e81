// The freedesktop trash: moves one local path into the trash of the volume
// that holds it and writes its .trashinfo record. The home trash serves its
// own volume; other volumes use $topdir/.Trash/$uid (only when .Trash is a
// real directory with the sticky bit) or $topdir/.Trash-$uid (only when it is
// a real directory owned by us). Symbolic links are never used as trash
// folders, and the record is reserved with O_EXCL before the entry moves.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::trash {

struct TrashError {
    std::string description;  // shown to the user as it stands
};

// Who trashes and where the home trash lies; from_environment() is what the
// program uses, tests may name another uid or home trash.
struct TrashContext {
    uid_t uid = 0;
    std::string home_trash;  // the home trash folder (holding files/ and info/)

    static TrashContext from_environment();
};

// $XDG_DATA_HOME/Trash when XDG_DATA_HOME is set, absolute and not empty;
// else the home folder's .local/share/Trash ("/" when no home is known).
std::string home_trash_dir();

// Every mount point of the mount table (/proc/self/mountinfo), in its order.
std::vector<std::string> mount_points();

// Where a trashed entry went.
struct TrashedItem {
    std::string trash_dir;   // the trash folder used
    std::string file_path;   // trash_dir/files/<name>
    std::string info_path;   // trash_dir/info/<name>.trashinfo
};

std::expected<TrashedItem, TrashError> trash_path(const std::string& path, const TrashContext& context);
std::expected<TrashedItem, TrashError> trash_path(const std::string& path);

// trash_path in two steps, so that a batch can write the records of the
// entries to come while earlier entries move. reserve_trash() checks the
// entry's folder, picks its trash and writes the record; finish_trash()
// moves the entry (to the next free name when one without record holds the
// record's, through freshly opened trash folders when the kept ones fail,
// into the volume's own trash when the home trash is another mount), with
// the texts trash_path gives. A reservation dropped unfinished removes its
// record. Either step may run on any thread; the folders a reservation
// needs stay open while it lives.
class TrashReservation {
public:
    struct State;
    TrashReservation(TrashReservation&&) noexcept;
    TrashReservation& operator=(TrashReservation&&) noexcept;
    ~TrashReservation();

private:
    explicit TrashReservation(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    friend std::expected<TrashReservation, TrashError> reserve_trash(const std::string& path,
                                                                     const TrashContext& context);
    friend std::expected<TrashedItem, TrashError> finish_trash(TrashReservation reservation,
                                                               const TrashContext& context);
};
std::expected<TrashReservation, TrashError> reserve_trash(const std::string& path, const TrashContext& context);
std::expected<TrashedItem, TrashError> finish_trash(TrashReservation reservation, const TrashContext& context);

// Closes the folder of the last entry trashed on this thread, kept open for
// the next entry of a run, so that nothing holds its volume once the run is
// over.
void forget_open_folders();

// The Path= value of a record: bytes other than unreserved ones and "/"
// percent-encoded.
std::string trashinfo_escape(const std::string& path);

}  // namespace zorvik::trash
