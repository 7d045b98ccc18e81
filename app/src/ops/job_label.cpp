// The queue's label of a job: the verb and the first name it acts on.
#include "ops/transfer_queue.hpp"

#include "zorvik/base/overloaded.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ops {

namespace {

using base::Overloaded;

// A path that yields no file name gives "?", so the label still has something to show.
std::string file_name_text(const std::string& path) {
    auto name = base::path_file_name_view(path);
    if (!name) return "?";
    return base::display_lossy(*name);
}

// An empty list gives an empty name, and `get` is then not called, since front() needs at least
// one element.
template <class Items>
std::string first_name(const Items& items, auto get) {
    return items.empty() ? std::string{} : file_name_text(get(items.front()));
}

}  // namespace

// The visit picks the branch by the job type held, so a new job type needs its own branch here or
// the visit does not compile.
JobLabel job_label(const TransferJob& job) {
    return std::visit(
        Overloaded{
            [](const CopyJob& j) { return JobLabel{"op-copy", first_name(j.items, [](auto& i) { return i.source; })}; },
            [](const MoveJob& j) { return JobLabel{"op-move", first_name(j.items, [](auto& i) { return i.source; })}; },
            [](const VfsTransferJob& j) {
                // The first item alone decides the verb: a front item with is_move set gives
                // "op-move" whatever follows, and an empty list reads as a copy.
                bool move = !j.items.empty() && j.items.front().is_move;
                return JobLabel{move ? "op-move" : "op-copy", first_name(j.items, [](auto& i) { return i.source; })};
            },
            [](const DeleteJob& j) {
                return JobLabel{j.permanent ? "op-delete" : "op-trash", first_name(j.paths, [](auto& p) { return p; })};
            },
            [](const VfsDeleteJob& j) { return JobLabel{"op-delete", first_name(j.paths, [](auto& p) { return p; })}; },
            [](const PackJob& j) { return JobLabel{"op-pack", file_name_text(j.archive)}; },
        },
        job);
}

}  // namespace zorvik::ops
