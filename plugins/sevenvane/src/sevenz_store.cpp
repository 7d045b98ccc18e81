/*
 * Decodes the blocks of a 7z archive on worker threads and keeps file data, in memory or in
 * unlinked spill files, until take() hands it over. take() and prefetch() plan a block as one or
 * more parts and queue them; work() picks a part and run() decodes it, filling the slots of the
 * files it crosses and waking the takers. One mutex guards plans, parts, slots, spills and
 * counters, and is released while data is decoded and written. run() holds references into parts
 * and plans meanwhile, so these must stay in place as others are added.
 */
#include "sevenz_store.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "zorvik/base/os_error.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/temp_dir.hpp"

namespace zorvik::sevenvane {

namespace {

// Size of a worker's read buffer, and so also the most that run() decodes between two looks at
// stop_.
constexpr std::size_t kPiece = 256 * 1024;
// How long a wait for a file goes between two looks at a cancel.
constexpr auto kCancelLook = std::chrono::milliseconds(50);
// Decoder memory all workers together may take.
constexpr std::uint64_t kDecoderMemory = 2ull << 30;

// Bytes kept on a memory-backed temporary folder at most.
constexpr std::uint64_t kMemoryBudget = 256ull << 20;
// Files up to this size are kept in memory, up to kMemoryBudget in all.
constexpr std::uint64_t kSmallFile = 256 * 1024;
// Bytes written into one spill file before the next one is begun.
constexpr std::uint64_t kSpillFileBytes = 128ull << 20;

// The budget the spill file's file system allows: half its free room, and
// little where the folder is memory.
std::uint64_t spill_budget(int fd, std::uint64_t wanted) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return wanted;
    if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) return std::min(wanted, kMemoryBudget);
    // f_bavail counts the blocks an unprivileged user may still take. With 10 GiB free the budget
    // is at most 5 GiB.
    const std::uint64_t room = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
    return std::min(wanted, room / 2);
}

// Gives a file without a name, so its space is returned once the descriptor is closed, even after
// a crash. Where O_TMPFILE does not work, a named file is made and unlinked at once. The result is
// empty if both ways fail.
base::UniqueFd open_spill() {
    const std::string dir = base::system_temp_dir();
    base::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    std::string name = dir + "/.zorvik-sevenvane-XXXXXX";
    fd = base::UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd) ::unlink(name.c_str());
    return fd;
}

}  // namespace

// Gives the bytes back to the store's budget, so the store must outlive the data it handed out.
// Data of empty files has no store and returns nothing.
KeptData::~KeptData() {
    if (store_ != nullptr) store_->release(spill_, size_);
}

DecodeStore::DecodeStore(std::string archive_path, std::shared_ptr<const Archive> archive, std::string password,
                         StoreOptions options)
    : archive_path_(std::move(archive_path)),
      archive_(std::move(archive)),
      password_(std::move(password)),
      options_(options) {
    // Failures are kept in open_error_ for take() to report, and a failure to open the archive is
    // not overwritten by a later one. The first spill file is opened here because the budget
    // depends on its file system.
    archive_fd_ = base::UniqueFd(::open(archive_path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!archive_fd_) open_error_ = fmt::format("open archive: {}", base::last_os_error_text());
    Spill first{open_spill()};
    if (first.fd) {
        options_.budget = spill_budget(first.fd.get(), options_.budget);
        spills_.emplace(current_, std::move(first));
    } else if (open_error_.empty()) {
        open_error_ = fmt::format("cannot make a temporary file in {}: {}", base::system_temp_dir(),
                                  base::last_os_error_text());
    }
}

DecodeStore::~DecodeStore() {
    {
        // Set under the mutex, so that a worker cannot test stop_ and then begin its wait after
        // the notify has passed. Parts still queued are dropped, and a running one ends after its
        // current read.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (auto& t : workers_) t.join();
}

std::uint64_t DecodeStore::decodes() const {
    std::lock_guard lock(mutex_);
    return decodes_;
}

std::uint64_t DecodeStore::kept_bytes() const {
    std::lock_guard lock(mutex_);
    return kept_;
}

bool DecodeStore::encrypted(std::uint32_t block) const {
    return archive_->folders[block].uses(method::kAes) && !password_.empty();
}

// Cuts a block into parts once and lists its files with their offsets in the unpacked data: sizes
// 10, 20 and 30 give offsets 0, 10 and 30. The caller holds the mutex. The lists do not change
// afterwards, which lets run() read them unlocked.
DecodeStore::Plan& DecodeStore::plan(std::uint32_t block) {
    Plan& p = plans_[block];
    if (p.made) return p;
    p.made = true;
    const Folder& folder = archive_->folders[block];
    std::uint64_t at = 0;
    std::uint32_t seen = 0;
    for (std::uint32_t i = folder.first_file; i < archive_->files.size() && seen < folder.file_count; ++i) {
        const FileEntry& f = archive_->files[i];
        // Entries without data may stand between the block's files; they are passed over and not
        // counted towards file_count.
        if (!f.has_stream || f.folder != block) continue;
        ++seen;
        p.files.push_back(i);
        p.offsets.push_back(at);
        at += f.size;
    }
    std::vector<Lzma2Part> cut;
    if (folder.unpack_size() >= 2 * options_.min_part) {
        FdPackSource source(archive_fd_.get());
        cut = lzma2_parts(source, *archive_, block, options_.min_part);
    }
    const auto n = static_cast<std::uint32_t>(p.files.size());
    if (cut.empty()) {
        Part whole;
        whole.block = block;
        whole.last = n;
        p.parts.push_back(static_cast<std::uint32_t>(parts_.size()));
        parts_.push_back(whole);
        return p;
    }
    // Parts and files both ascend, so `first` carries on from the part before. Take files at
    // 0..100, 100..250 and 250..300 and parts at 0..200 and 200..300: the parts get the file
    // ranges [0, 2) and [1, 3), and the middle file belongs to both.
    std::uint32_t first = 0;
    for (const Lzma2Part& c : cut) {
        const std::uint64_t end = c.unpack_start + c.unpack_size;
        Part part;
        part.block = block;
        part.whole = false;
        part.lzma2 = c;
        // Files ending before the part's start belong to earlier parts.
        while (first < n && p.offsets[first] + archive_->files[p.files[first]].size <= c.unpack_start) ++first;
        part.first = first;
        std::uint32_t last = first;
        while (last < n && p.offsets[last] < end) ++last;
        part.last = last;
        p.parts.push_back(static_cast<std::uint32_t>(parts_.size()));
        parts_.push_back(part);
    }
    return p;
}

// The half-open range of the block's parts that hold a piece of the file, as indexes into
// plan.parts. With parts at 0..200 and 200..300, a file at 100..250 gives {0, 2} and one at
// 250..300 gives {1, 2}. A slot's crcs and filled lists have one entry per part in this range.
std::pair<std::uint32_t, std::uint32_t> DecodeStore::pieces_of(const Plan& plan, std::uint32_t position) const {
    if (plan.parts.size() == 1) return {0, 1};
    const std::uint64_t start = plan.offsets[position];
    const std::uint64_t end = start + archive_->files[plan.files[position]].size;
    std::uint32_t first = 0;
    while (first + 1 < plan.parts.size() && parts_[plan.parts[first + 1]].lzma2.unpack_start <= start) ++first;
    std::uint32_t last = first + 1;
    while (last < plan.parts.size() && parts_[plan.parts[last]].lzma2.unpack_start < end) ++last;
    return {first, last};
}

// Needs the mutex. A part already waiting in ahead_ may be queued again in demand_; whichever
// entry is met first runs it, and work() drops an entry whose part is no longer Queued.
void DecodeStore::schedule(std::uint32_t part, bool demand) {
    Part& p = parts_[part];
    p.state = Part::State::Queued;
    p.demanded = demand;
    (demand ? demand_ : ahead_).push_back(part);
    work_.notify_one();
}

void DecodeStore::start_workers() {
    if (!workers_.empty()) return;
    unsigned threads = options_.threads != 0 ? options_.threads : base::usable_processors();
    std::uint64_t dict = 0;
    for (const Folder& f : archive_->folders) {
        for (const Coder& c : f.coders) dict = std::max(dict, lzma_dictionary_size(c));
    }
    // Sized for the largest dictionary in the archive, as any worker may get that block: 512 MiB
    // allows 4 threads, and one above 2 GiB still gets a single thread.
    if (dict > 0) threads = static_cast<unsigned>(std::clamp<std::uint64_t>(kDecoderMemory / dict, 1, threads));
    threads = std::min<unsigned>(threads, 16);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

// Queues the blocks of these files without waiting for them. An open error is left for take() to
// report. Only Idle parts are queued, so data that was already decoded once is not decoded ahead
// again.
void DecodeStore::prefetch(const std::vector<std::uint32_t>& files) {
    std::lock_guard lock(mutex_);
    if (!open_error_.empty()) return;
    start_workers();
    for (std::uint32_t file : files) {
        if (file >= archive_->files.size()) continue;
        const FileEntry& f = archive_->files[file];
        if (!f.has_stream || f.size == 0 || f.folder >= archive_->folders.size()) continue;
        for (std::uint32_t part : plan(f.folder).parts) {
            if (parts_[part].state == Part::State::Idle) schedule(part, false);
        }
    }
}

// Waits until the file's data is complete and hands it over once; asking again decodes it anew.
// done_ is signalled for other files too, so each round of the loop looks at the slot again and
// queues whatever is still lacking.
SzResult<KeptData> DecodeStore::take(std::uint32_t file, const std::function<bool()>& cancelled) {
    if (file >= archive_->files.size()) return std::unexpected(SzError::other("no such file"));
    const FileEntry& f = archive_->files[file];
    if (!f.has_stream || f.size == 0) return KeptData(nullptr, 0, -1, 0, 0);
    if (f.folder >= archive_->folders.size()) return std::unexpected(SzError::other("no such block"));
    std::unique_lock lock(mutex_);
    if (!open_error_.empty()) return std::unexpected(SzError::other(open_error_));
    start_workers();
    Plan& p = plan(f.folder);
    // The block's files are in the archive's order: found by halves, not
    // by a walk over a block of tens of thousands of files for each.
    const auto at = std::lower_bound(p.files.begin(), p.files.end(), file);
    const auto position = static_cast<std::uint32_t>(at - p.files.begin());
    // lower_bound gives the first entry not below `file`, which may be another file, so equality
    // is tested as well.
    if (at == p.files.end() || *at != file) return std::unexpected(SzError::other("entry not found in its block"));
    const auto [first, last] = pieces_of(p, position);
    for (;;) {
        // Looked up in each round, since another take() of the same file may have erased the slot
        // during the wait.
        Slot& s = slots_[file];
        if (s.crcs.empty()) {
            s.block = f.folder;
            s.position = position;
            s.crcs.assign(last - first, 0);
            s.filled.assign(last - first, false);
        }
        if (s.state == Slot::State::Complete) {
            // The bytes still count in kept_ after this; they are taken off when the KeptData is
            // destroyed and calls release().
            s.state = Slot::State::Taken;
            s.wanted = false;
            if (s.memory) {
                std::string bytes = std::move(*s.memory);
                s.memory.reset();
                return KeptData(this, std::move(bytes));
            }
            return KeptData(this, s.spill, spills_.at(s.spill).fd.get(), s.region, f.size);
        }
        if (s.state == Slot::State::Failed) {
            SzError e = s.error;
            // Erased so that a later request starts afresh. A CRC mismatch or a failed write is
            // then decoded again, while a decoding error is answered from broken_from.
            slots_.erase(file);
            return std::unexpected(std::move(e));
        }
        if (s.state == Slot::State::Taken) {
            // Asked for again: decoded anew.
            s.state = Slot::State::None;
            s.filled.assign(s.filled.size(), false);
        }
        // Lets run() keep this file even over the budget, and makes it repeat a part that passed
        // the file without keeping it.
        s.wanted = true;
        // A part that broke at position 4 can still deliver position 3, but position 4 and those
        // after it in that part fail here without another decode.
        for (std::uint32_t k = first; k < last; ++k) {
            Part& part = parts_[p.parts[k]];
            if (part.broken_from && *part.broken_from <= position) {
                // The same data fails the same way again.
                SzError e = part.broken;
                if (s.state == Slot::State::Filling) free_region(s, f.size);
                slots_.erase(file);
                return std::unexpected(std::move(e));
            }
        }
        // Only the parts whose piece is lacking are queued. A Done part runs again because its
        // data was taken or was not kept. A Running part is left alone: if it has already passed
        // this file, it turns Done and a later round queues it.
        for (std::uint32_t k = first; k < last; ++k) {
            if (s.filled[k - first]) continue;
            Part& part = parts_[p.parts[k]];
            switch (part.state) {
            case Part::State::Idle:
            case Part::State::Done:
                schedule(p.parts[k], true);
                break;
            case Part::State::Queued:
                if (!part.demanded) schedule(p.parts[k], true);
                break;
            case Part::State::Running:
                break;
            }
        }
        if (!cancelled) {
            done_.wait(lock);
        } else {
            done_.wait_for(lock, kCancelLook);
            // The callback runs without the mutex, so it cannot hold up the workers. After a
            // cancel the slot stays wanted and its decoding goes on.
            lock.unlock();
            const bool stop = cancelled();
            lock.lock();
            if (stop) return std::unexpected(SzError::other("cancelled"));
        }
    }
}

// Parts that a taker waits for go before those decoded ahead, which start only while the kept
// bytes are below the budget. The mutex is held except during run() and the wait.
void DecodeStore::work() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        std::optional<std::uint32_t> next;
        while (!next && !demand_.empty()) {
            const std::uint32_t id = demand_.front();
            demand_.pop_front();
            if (parts_[id].state == Part::State::Queued) next = id;
        }
        while (!next && !ahead_.empty() && kept_ < options_.budget) {
            const std::uint32_t id = ahead_.front();
            ahead_.pop_front();
            if (parts_[id].state == Part::State::Queued) next = id;
        }
        if (!next) {
            work_.wait(lock);
            continue;
        }
        parts_[*next].state = Part::State::Running;
        ++decodes_;
        lock.unlock();
        run(*next);
        lock.lock();
        Part& part = parts_[*next];
        // run() passed a wanted file without keeping it, so the part is queued once more instead
        // of becoming Done.
        if (part.again) {
            part.again = false;
            schedule(*next, true);
        } else {
            part.state = Part::State::Done;
        }
        done_.notify_all();
    }
}

// Records the lowest position at which the part breaks and fails the slots from there on that are
// being filled or waited for. A break at 7 followed by one at 4 leaves 4; a later one at 9 changes
// nothing. Complete and taken files keep their data. Needs the mutex.
void DecodeStore::fail_from(Part& part, std::uint32_t from, const SzError& e) {
    const Plan& p = plans_[part.block];
    if (!part.broken_from || from < *part.broken_from) {
        part.broken_from = from;
        part.broken = e;
    }
    for (std::uint32_t q = from; q < part.last; ++q) {
        auto it = slots_.find(p.files[q]);
        if (it == slots_.end()) continue;
        Slot& s = it->second;
        if (s.state == Slot::State::Filling || (s.state == Slot::State::None && s.wanted)) {
            if (s.state == Slot::State::Filling) {
                const std::uint64_t size = archive_->files[p.files[q]].size;
                free_region(s, size);
            }
            s.state = Slot::State::Failed;
            s.error = e;
        }
    }
}

// Reserves room for the whole file, even if the calling part holds only a piece of it. Returns
// false only when a new spill file cannot be opened. Needs the mutex.
bool DecodeStore::allocate(Slot& slot, std::uint64_t size) {
    if (size <= kSmallFile && memory_ + size <= kMemoryBudget) {
        slot.memory = std::make_shared<std::string>(static_cast<std::size_t>(size), '\0');
        memory_ += size;
        kept_ += size;
        return true;
    }
    auto it = spills_.find(current_);
    // With 100 MiB used, a file of 40 MiB would pass 128 MiB and begins a new spill file. A file
    // larger than the limit still goes whole into an empty one.
    if (it == spills_.end() || (it->second.end > 0 && it->second.end + size > kSpillFileBytes)) {
        Spill next{open_spill()};
        if (!next.fd) return false;
        const std::uint32_t old = current_++;
        it = spills_.emplace(current_, std::move(next)).first;
        // Only after current_ has moved on, since settle() closes a spill file only when it is not
        // the current one.
        settle(old);
    }
    slot.spill = current_;
    slot.region = it->second.end;
    it->second.end += size;
    it->second.live += size;
    kept_ += size;
    return true;
}

// Drops a slot's hold on data that was not handed over; release() does this for data that was.
// `size` must be the size allocated, or the unsigned counters wrap. A worker may still be writing:
// its own pointer or the writers count keeps the target alive.
void DecodeStore::free_region(Slot& slot, std::uint64_t size) {
    kept_ -= size;
    if (slot.memory) {
        memory_ -= size;
        slot.memory.reset();
        return;
    }
    const std::uint32_t spill = slot.spill;
    if (auto it = spills_.find(spill); it != spills_.end()) {
        it->second.live -= size;
        settle(spill);
    }
}

// Reclaims a spill file with no live bytes and no writers: an old one is closed, the current one
// is cut to nothing and filled from 0 again. Without the writers test, a late write could land in
// a region since given to another file.
void DecodeStore::settle(std::uint32_t spill) {
    auto it = spills_.find(spill);
    if (it == spills_.end() || it->second.live > 0 || it->second.writers > 0) return;
    if (spill != current_) {
        spills_.erase(it);
    } else if (it->second.end > 0 && ::ftruncate(it->second.fd.get(), 0) == 0) {
        it->second.end = 0;
    }
}

// Takes the mutex itself, so a KeptData must not be destroyed while it is held. Workers are woken
// because parts in ahead_ may be waiting for room in the budget.
void DecodeStore::release(std::uint32_t spill, std::uint64_t size) {
    {
        std::lock_guard lock(mutex_);
        kept_ -= size;
        if (spill == KeptData::kInMemory) {
            memory_ -= size;
        } else if (auto it = spills_.find(spill); it != spills_.end()) {
            it->second.live -= size;
            settle(spill);
        }
        if (ahead_.empty()) return;
    }
    work_.notify_all();
}

// Decodes one part from start to end and is called without the mutex. Errors are not returned but
// recorded in the part and the slots. The stream is read in order, so pieces that are not kept are
// decoded too, to reach the files behind them.
void DecodeStore::run(std::uint32_t part_id) {
    std::unique_lock lock(mutex_);
    Part& part = parts_[part_id];
    const Plan& p = plans_[part.block];
    const bool key = encrypted(part.block);
    lock.unlock();
    FdPackSource source(archive_fd_.get());
    auto stream = part.whole ? open_block(source, *archive_, part.block, password_)
                             : open_lzma2_part(source, *archive_, part.block, part.lzma2);
    if (!stream) {
        lock.lock();
        fail_from(part, part.first, blame_key(stream.error(), key));
        return;
    }
    const std::uint64_t part_start = part.whole ? 0 : part.lzma2.unpack_start;
    const std::uint64_t part_end =
        part.whole ? archive_->folders[part.block].unpack_size() : part_start + part.lzma2.unpack_size;
    // One buffer per worker for all the parts it decodes (a job over tens
    // of thousands of one-file blocks would clear a new one for each).
    static thread_local std::vector<char> buf(kPiece);
    for (std::uint32_t q = part.first; q < part.last; ++q) {
        const std::uint32_t file = p.files[q];
        const FileEntry& f = archive_->files[file];
        if (f.size == 0) continue;
        // The piece of the file inside this part, in offsets of the unpacked block: a file at
        // 100..250 and a part at 200..300 give 200..250.
        const std::uint64_t from = std::max(p.offsets[q], part_start);
        const std::uint64_t to = std::min(p.offsets[q] + f.size, part_end);
        lock.lock();
        if (stop_) return;
        Slot& s = slots_[file];
        const auto [first, last] = pieces_of(p, q);
        if (s.crcs.empty()) {
            s.block = part.block;
            s.position = q;
            s.crcs.assign(last - first, 0);
            s.filled.assign(last - first, false);
        }
        // Which of the file's pieces this part delivers; it stays 0 when the part is the whole
        // block.
        std::uint32_t k = 0;
        if (!part.whole) {
            while (p.parts[first + k] != part_id) ++k;
        }
        bool keep = false;
        // If another part has already reserved the room, this one only adds its piece. Otherwise
        // room is reserved when a taker waits for the file or it fits the budget.
        if (s.state == Slot::State::Filling) {
            keep = !s.filled[k];
        } else if (s.state == Slot::State::None && (s.wanted || kept_ + f.size <= options_.budget) &&
                   allocate(s, f.size)) {
            s.state = Slot::State::Filling;
            s.left = s.filled.size();
            keep = true;
        }
        const std::uint32_t spill = s.spill;
        const std::uint64_t region = s.region;
        // Held while it is written: a failure elsewhere may drop the slot's hold.
        const std::shared_ptr<std::string> memory = keep ? s.memory : nullptr;
        int fd = -1;
        if (keep && !memory) {
            Spill& into = spills_.at(spill);
            ++into.writers;
            fd = into.fd.get();
        }
        lock.unlock();
        // The writer's count keeps the spill file open until the piece is written.
        auto done_writing = [&] {
            if (!keep || memory) return;
            --spills_.at(spill).writers;
            settle(spill);
        };
        std::uint32_t crc = 0;
        std::optional<SzError> write_error;
        for (std::uint64_t at = from; at < to;) {
            auto n = (*stream)->read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), to - at)));
            if (!n || *n == 0) {
                SzError e = n ? SzError::other(fmt::format("unexpected end of data in {}", archive_->name(f)))
                              : n.error();
                // done_writing() and fail_from() change shared state, so the mutex is taken first.
                lock.lock();
                done_writing();
                fail_from(part, q, blame_key(std::move(e), key));
                return;
            }
            if (memory) {
                std::memcpy(memory->data() + (at - p.offsets[q]), buf.data(), *n);
            } else if (keep && !write_error) {
                // Each piece has its own place in the region, so parts of one file can be written
                // at the same time. With the region at 4096, byte 200 of the block in a file that
                // starts at 100 goes to 4196.
                const std::uint64_t off = region + (at - p.offsets[q]);
                std::size_t done = 0;
                while (done < *n) {
                    ssize_t w = ::pwrite(fd, buf.data() + done, *n - done, static_cast<off_t>(off + done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        // Decoding continues after a failed write, as the later files of the part
                        // can still be delivered.
                        write_error = SzError::other(
                            fmt::format("write temporary file: {}", base::os_error_text(w < 0 ? errno : ENOSPC)));
                        break;
                    }
                    done += static_cast<std::size_t>(w);
                }
            }
            if (keep) crc = crc32_update(crc, buf.data(), *n);
            at += *n;
            if (stop_.load()) {
                lock.lock();
                done_writing();
                return;
            }
        }
        lock.lock();
        done_writing();
        // Looked up again, since the slot may have been failed or erased while the mutex was free.
        Slot& t = slots_[file];
        if (!keep) {
            // Passed while it was not kept: asked for meanwhile, so the part runs again.
            if (t.wanted && t.state != Slot::State::Complete && t.state != Slot::State::Failed) part.again = true;
        } else if (t.state == Slot::State::Filling && write_error) {
            free_region(t, f.size);
            if (t.wanted) {
                t.state = Slot::State::Failed;
                t.error = *write_error;
            } else {
                // Nobody waits for the file, so the slot goes back to unkept and a later take()
                // decodes it again.
                t.state = Slot::State::None;
                t.filled.assign(t.filled.size(), false);
            }
        } else if (t.state == Slot::State::Filling && !t.filled[k]) {
            t.filled[k] = true;
            t.crcs[k] = crc;
            if (--t.left == 0) {
                // The worker that fills the last piece joins the CRCs. crc32_combine needs the
                // length of the second piece, which begins at its part's start: for a file at
                // 100..250 and a second part at 200..300 that is 250 - 200 = 50.
                std::uint32_t whole = t.crcs[0];
                for (std::size_t j = 1; j < t.crcs.size(); ++j) {
                    const Part& pj = parts_[p.parts[first + j]];
                    const std::uint64_t piece_end =
                        std::min(p.offsets[q] + f.size, pj.lzma2.unpack_start + pj.lzma2.unpack_size);
                    whole = static_cast<std::uint32_t>(
                        crc32_combine(whole, t.crcs[j], static_cast<z_off_t>(piece_end - pj.lzma2.unpack_start)));
                }
                // A file without a stored CRC is accepted as decoded. A mismatch fails this file
                // alone, and the part goes on.
                if (f.has_crc && whole != f.crc) {
                    free_region(t, f.size);
                    t.state = Slot::State::Failed;
                    t.error = blame_key(SzError::other(fmt::format("CRC mismatch in {}", archive_->name(f))), key);
                } else {
                    t.state = Slot::State::Complete;
                }
            }
        }
        // Signalled after each file, so a taker need not wait for the rest of the part.
        done_.notify_all();
        lock.unlock();
    }
}

}  // namespace zorvik::sevenvane
