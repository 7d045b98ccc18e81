// Trash records written ahead of the moves. Writing an entry's record costs
// about what its move does, and the two touch different folders: a thread
// of its own writes the records of the entries a run will trash next while
// the run moves the ones before.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trash/freedesktop_trash.hpp"

namespace zorvik::trash {

class RecordsAhead {
public:
    // Records written and not yet used: what a kill leaves is at most this
    // many records without their entry, which no trash listing shows.
    static constexpr std::size_t kAhead = 32;

    explicit RecordsAhead(TrashContext context);
    ~RecordsAhead();  // the records not used go
    RecordsAhead(const RecordsAhead&) = delete;
    RecordsAhead& operator=(const RecordsAhead&) = delete;

    // Paths the run will trash next, in order, after those given before.
    void add(std::vector<std::string> paths);
    // Paths given and neither trashed nor passed over yet.
    std::size_t pending() const;
    // Trashes `path` as trash_path does, with the record written for it when
    // the paths given hold it; the paths given before it are passed over and
    // their records go.
    std::expected<TrashedItem, TrashError> trash(const std::string& path);

private:
    struct Entry {
        std::string path;
        bool started = false;
        bool done = false;
        bool dropped = false;
        std::optional<std::expected<TrashReservation, TrashError>> result;
    };
    void write_records();

    const TrashContext context_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Entry>> entries_;
    std::size_t started_ = 0;  // entries at the front the writer has taken
    bool quit_ = false;
    std::jthread writer_;
};

}  // namespace zorvik::trash
