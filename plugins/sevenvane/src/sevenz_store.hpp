// Files of the archive decoded on worker threads for the requests of a job:
// each block, or each part of an LZMA2 block that decodes on its own, is
// decoded once; the files it passes are kept in one unlinked spill file
// until they are asked for, within a byte budget; the blocks of the folder
// a job takes out are decoded ahead on other cores while the host asks for
// the files one by one. The spill files are unlinked and written in turn; one
// whose files have all been taken is closed (its pages are dropped unwritten,
// where punching holes would write them out first).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sevenz_archive.hpp"
#include "sevenz_decode.hpp"
#include "zorvik/base/unique_fd.hpp"

namespace zorvik::sevenvane {

class DecodeStore;

// The data of one file, checked against its CRC, in memory (small files)
// or in a spill file; the room is given back when it is dropped.
class KeptData {
public:
    static constexpr std::uint32_t kInMemory = 0xffffffffu;
    KeptData(DecodeStore* store, std::uint32_t spill, int fd, std::uint64_t offset, std::uint64_t size)
        : store_(store), spill_(spill), fd_(fd), offset_(offset), size_(size) {}
    KeptData(DecodeStore* store, std::string bytes)
        : store_(store), spill_(kInMemory), fd_(-1), offset_(0), size_(bytes.size()), bytes_(std::move(bytes)) {}
    KeptData(KeptData&& o) noexcept
        : store_(o.store_), spill_(o.spill_), fd_(o.fd_), offset_(o.offset_), size_(o.size_),
          bytes_(std::move(o.bytes_)) {
        o.store_ = nullptr;
    }
    KeptData(const KeptData&) = delete;
    KeptData& operator=(const KeptData&) = delete;
    KeptData& operator=(KeptData&&) = delete;
    ~KeptData();

    bool in_memory() const { return spill_ == kInMemory; }
    const std::string& bytes() const { return bytes_; }  // in memory
    int fd() const { return fd_; }
    std::uint64_t offset() const { return offset_; }
    std::uint64_t size() const { return size_; }

private:
    DecodeStore* store_;
    std::uint32_t spill_;
    int fd_;
    std::uint64_t offset_;
    std::uint64_t size_;
    std::string bytes_;
};

struct StoreOptions {
    unsigned threads = 0;                        // 0: one per core
    std::uint64_t budget = 2ull << 30;           // bytes kept and not yet asked for (at most half the
                                                 // free room of the temporary folder, 256 MiB on tmpfs)
    std::uint64_t min_part = 16ull << 20;        // smallest LZMA2 part decoded alone
};

class DecodeStore {
public:
    DecodeStore(std::string archive_path, std::shared_ptr<const Archive> archive, std::string password,
                StoreOptions options = {});
    ~DecodeStore();
    DecodeStore(const DecodeStore&) = delete;
    DecodeStore& operator=(const DecodeStore&) = delete;

    const Archive* archive() const { return archive_.get(); }
    const std::string& password() const { return password_; }

    // The data of `file` (one with a stream), decoded for this call or
    // taken from what a worker kept; waits until it is there, or until
    // `cancelled` (asked every 50 ms while it waits) says the wait is over,
    // which fails as "cancelled".
    SzResult<KeptData> take(std::uint32_t file, const std::function<bool()>& cancelled = {});
    // Decodes the blocks of `files` ahead, while the budget has room.
    void prefetch(const std::vector<std::uint32_t>& files);

    // Block parts decoded so far, and bytes kept and not yet taken.
    std::uint64_t decodes() const;
    std::uint64_t kept_bytes() const;

private:
    friend class KeptData;

    struct Part {
        std::uint32_t block = 0;
        bool whole = true;  // the block from its start, through open_block
        Lzma2Part lzma2;
        std::uint32_t first = 0;  // the block's files it touches: [first, last)
        std::uint32_t last = 0;
        enum class State : std::uint8_t { Idle, Queued, Running, Done } state = State::Idle;
        bool demanded = false;
        bool again = false;
        // A decoding error: the files from this position of the block on fail with it.
        std::optional<std::uint32_t> broken_from;
        SzError broken;
    };
    struct Plan {
        bool made = false;
        std::vector<std::uint32_t> files;    // with data, in stored order
        std::vector<std::uint64_t> offsets;  // of each in the block's data
        std::vector<std::uint32_t> parts;    // ids in parts_
    };
    struct Slot {
        enum class State : std::uint8_t { None, Filling, Complete, Failed, Taken } state = State::None;
        bool wanted = false;
        std::uint32_t block = 0;
        std::uint32_t position = 0;  // in the block's plan
        std::shared_ptr<std::string> memory;  // a small file's data; else:
        std::uint32_t spill = 0;              // which spill file, and where in it
        std::uint64_t region = 0;
        std::vector<std::uint32_t> crcs;  // of each part's piece
        std::vector<bool> filled;
        std::size_t left = 0;  // pieces still to fill
        SzError error;
    };

    Plan& plan(std::uint32_t block);  // with the lock held
    void schedule(std::uint32_t part, bool demand);
    void start_workers();
    void work();
    void run(std::uint32_t part_id);
    // The files of `part` from position `from` on fail with `e`.
    void fail_from(Part& part, std::uint32_t from, const SzError& e);
    struct Spill {
        base::UniqueFd fd;
        std::uint64_t end = 0;   // allocated so far
        std::uint64_t live = 0;  // bytes of files not yet taken
        unsigned writers = 0;    // workers writing into it
    };
    // With the lock held: room for `size` bytes (false when no spill file can be made).
    bool allocate(Slot& slot, std::uint64_t size);
    void free_region(Slot& slot, std::uint64_t size);
    void settle(std::uint32_t spill);  // closes or empties it when nothing in it is wanted
    void release(std::uint32_t spill, std::uint64_t size);
    std::pair<std::uint32_t, std::uint32_t> pieces_of(const Plan& plan, std::uint32_t position) const;
    bool encrypted(std::uint32_t block) const;

    std::string archive_path_;
    std::shared_ptr<const Archive> archive_;
    std::string password_;
    StoreOptions options_;
    base::UniqueFd archive_fd_;
    std::unordered_map<std::uint32_t, Spill> spills_;
    std::uint32_t current_ = 0;  // the spill file written into
    std::string open_error_;

    mutable std::mutex mutex_;
    std::condition_variable work_;  // a part queued, room in the budget, the end
    std::condition_variable done_;  // a file complete or failed
    std::unordered_map<std::uint32_t, Plan> plans_;
    std::deque<Part> parts_;  // never moved: workers hold references
    std::unordered_map<std::uint32_t, Slot> slots_;
    std::deque<std::uint32_t> demand_;
    std::deque<std::uint32_t> ahead_;
    std::uint64_t kept_ = 0;    // bytes kept, in memory and in the spill files
    std::uint64_t memory_ = 0;  // of them in memory
    std::uint64_t decodes_ = 0;
    std::atomic<bool> stop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace zorvik::sevenvane
