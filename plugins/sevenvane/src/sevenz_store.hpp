// Files of the archive decoded on worker threads for the requests of a job:
// each block, or each part of an LZMA2 block that decodes on its own, is
// decoded once; the files it passes are kept in one unlinked spill file
// until they are asked for, within a byte budget; the blocks of the folder
// a job takes out are decoded ahead on other cores while the host asks for
// the files one by one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// The data of one file, checked against its CRC, in the spill file; the
// room is given back when it is dropped.
class KeptData {
public:
    KeptData(DecodeStore* store, int fd, std::uint64_t offset, std::uint64_t size)
        : store_(store), fd_(fd), offset_(offset), size_(size) {}
    KeptData(KeptData&& o) noexcept : store_(o.store_), fd_(o.fd_), offset_(o.offset_), size_(o.size_) {
        o.store_ = nullptr;
    }
    KeptData(const KeptData&) = delete;
    KeptData& operator=(const KeptData&) = delete;
    KeptData& operator=(KeptData&&) = delete;
    ~KeptData();

    int fd() const { return fd_; }
    std::uint64_t offset() const { return offset_; }
    std::uint64_t size() const { return size_; }

private:
    DecodeStore* store_;
    int fd_;
    std::uint64_t offset_;
    std::uint64_t size_;
};

struct StoreOptions {
    unsigned threads = 0;                        // 0: one per core
    std::uint64_t budget = 2ull << 30;           // bytes kept and not yet asked for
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
    // taken from what a worker kept; waits until it is there.
    SzResult<KeptData> take(std::uint32_t file);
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
    void release(std::uint64_t offset, std::uint64_t size);
    void free_region(std::uint64_t offset, std::uint64_t size);  // with the lock held
    std::pair<std::uint32_t, std::uint32_t> pieces_of(const Plan& plan, std::uint32_t position) const;
    bool encrypted(std::uint32_t block) const;

    std::string archive_path_;
    std::shared_ptr<const Archive> archive_;
    std::string password_;
    StoreOptions options_;
    base::UniqueFd archive_fd_;
    base::UniqueFd spill_;
    std::string open_error_;

    mutable std::mutex mutex_;
    std::condition_variable work_;  // a part queued, room in the budget, the end
    std::condition_variable done_;  // a file complete or failed
    std::unordered_map<std::uint32_t, Plan> plans_;
    std::deque<Part> parts_;  // never moved: workers hold references
    std::unordered_map<std::uint32_t, Slot> slots_;
    std::deque<std::uint32_t> demand_;
    std::deque<std::uint32_t> ahead_;
    std::uint64_t spill_end_ = 0;
    std::uint64_t kept_ = 0;       // bytes in regions of the spill file
    std::uint64_t decodes_ = 0;
    unsigned running_ = 0;
    std::atomic<bool> stop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace zorvik::sevenvane
