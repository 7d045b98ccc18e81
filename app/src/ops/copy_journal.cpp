#include "ops/copy_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "dirs/app_dirs.hpp"
#include "ops/local_copy.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::ops {

namespace {

// A note: "ZCJ1", the payload's length (u32) and FNV-1a hash (u64), then the
// payload: the instant (seconds, nanoseconds), the size to come and the
// target's path. A cleared journal starts with four zero bytes. The journal
// is mapped into memory, so that a note costs no system call: the note goes
// in behind a cleared magic and the magic last; one cut short by a kill has
// no magic (or fails its hash) and is ignored (nothing was created after
// it). What a killed process stored in the mapping is in the file all the
// same.
constexpr char kMagic[4] = {'Z', 'C', 'J', '1'};
constexpr std::size_t kHeader = 16;
constexpr std::size_t kPayloadFixed = 24;
constexpr std::size_t kMaxNote = 64 * 1024;
constexpr std::string_view kPrefix = "copy-";
constexpr std::string_view kSuffix = ".journal";

std::uint64_t fnv1a(const char* data, std::size_t n) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ull;
    }
    return h;
}

template <typename T>
void put(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <typename T>
T get(const char* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

bool is_journal_name(std::string_view name) {
    return name.size() == kPrefix.size() + 16 + kSuffix.size() && name.starts_with(kPrefix) &&
           name.ends_with(kSuffix);
}

struct Note {
    struct timespec at;
    std::uint64_t size;
    std::string target;
};

std::optional<Note> parse_note(const std::string& data) {
    if (data.size() < kHeader + kPayloadFixed || std::memcmp(data.data(), kMagic, 4) != 0) return std::nullopt;
    const auto length = get<std::uint32_t>(data.data() + 4);
    if (length < kPayloadFixed || kHeader + length > data.size()) return std::nullopt;
    const char* payload = data.data() + kHeader;
    if (fnv1a(payload, length) != get<std::uint64_t>(data.data() + 8)) return std::nullopt;
    Note n;
    n.at.tv_sec = static_cast<time_t>(get<std::int64_t>(payload));
    n.at.tv_nsec = static_cast<long>(get<std::int64_t>(payload + 8));
    n.size = get<std::uint64_t>(payload + 16);
    n.target.assign(payload + kPayloadFixed, length - kPayloadFixed);
    if (n.target.empty() || n.target.find('\0') != std::string::npos) return std::nullopt;
    return n;
}

// A copy makes its file right after the note; a file born later than this
// is someone else's, made after the copy died.
constexpr std::int64_t kBornWithinNs = 2'000'000'000;

// Removes the noted file when it is still the dead copy's partial file: a
// regular file born at the note or just after it, and shorter than noted. A
// file that was there before, one made later, or a complete one stays.
void act_on(const Note& n) {
    struct statx sx;
    if (::statx(AT_FDCWD, n.target.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_BTIME, &sx) != 0)
        return;
    if (!(sx.stx_mask & STATX_BTIME) || !S_ISREG(sx.stx_mode)) return;
    const std::int64_t after = (static_cast<std::int64_t>(sx.stx_btime.tv_sec) - n.at.tv_sec) * 1'000'000'000 +
                               (static_cast<std::int64_t>(sx.stx_btime.tv_nsec) - n.at.tv_nsec);
    if (after >= 0 && after <= kBornWithinNs && sx.stx_size < n.size) ::unlink(n.target.c_str());
}

void recover_one(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return;
    // A running copy holds its journal's lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    std::string data(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxNote), '\0');
    const ssize_t n = ::pread(fd.get(), data.data(), data.size(), 0);
    data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (auto note = parse_note(data)) act_on(*note);
    ::unlink(path.c_str());
}

}  // namespace

CopyJournal::CopyJournal(base::UniqueFd fd, std::string path, char* map)
    : fd_(std::move(fd)), path_(std::move(path)), map_(map) {}

CopyJournal::~CopyJournal() {
    ::munmap(map_, kMaxNote);
    if (open_note_) return;  // a file of ours is still being written: leave the note for the next start
    ::unlink(path_.c_str());
}

CopyJournal* CopyJournal::for_this_thread(const std::string& dir) {
    struct Slot {
        std::string dir;
        std::unique_ptr<CopyJournal> journal;
    };
    thread_local Slot slot;
    if (slot.dir == dir) return slot.journal.get();
    slot.journal.reset();
    slot.dir = dir;
    if (!create_folders(dir)) return nullptr;
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string path =
            base::path_join(dir, fmt::format("{}{:016x}{}", kPrefix, rng(), kSuffix));
        base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        // The whole mapped length is written once, so that a note never
        // needs room the file system may not have (which a mapping would
        // answer with a fault).
        const std::string zeros(kMaxNote, '\0');
        void* map = MAP_FAILED;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
            ::pwrite(fd.get(), zeros.data(), zeros.size(), 0) == static_cast<ssize_t>(zeros.size()))
            map = ::mmap(nullptr, kMaxNote, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (map == MAP_FAILED) {
            ::unlink(path.c_str());
            return nullptr;
        }
        slot.journal.reset(new CopyJournal(std::move(fd), path, static_cast<char*>(map)));
        return slot.journal.get();
    }
    return nullptr;
}

bool CopyJournal::begin(const std::string& target, std::uint64_t size) {
    struct timespec now;
    // The clock the file system stamps new files with.
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
    std::string payload;
    payload.reserve(kPayloadFixed + target.size());
    put<std::int64_t>(payload, now.tv_sec);
    put<std::int64_t>(payload, now.tv_nsec);
    put<std::uint64_t>(payload, size);
    payload += target;
    if (kHeader + payload.size() > kMaxNote) return false;
    std::string rest;
    put<std::uint32_t>(rest, static_cast<std::uint32_t>(payload.size()));
    put<std::uint64_t>(rest, fnv1a(payload.data(), payload.size()));
    rest += payload;
    open_note_ = true;
    // The magic is stored only once all the rest is: a kill in between
    // leaves a journal without a note.
    std::memset(map_, 0, sizeof kMagic);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(map_ + sizeof kMagic, rest.data(), rest.size());
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(map_, kMagic, sizeof kMagic);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return true;
}

void CopyJournal::finish() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memset(map_, 0, sizeof kMagic);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    open_note_ = false;
}

std::optional<std::string> copy_journal_dir() {
    auto d = dirs::app_dirs();
    if (!d) return std::nullopt;
    return base::path_join(d->state_dir, "copy-journal");
}

void recover_copy_journals(const std::string& dir, bool throttled) {
    if (throttled) {
        static std::mutex lock;
        static std::unordered_map<std::string, std::chrono::steady_clock::time_point> looked;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard guard(lock);
        auto [it, fresh] = looked.try_emplace(dir, now);
        if (!fresh && now - it->second < std::chrono::minutes(1)) return;
        it->second = now;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return;
    std::vector<std::string> found;
    while (const dirent* e = ::readdir(d.get()))
        if (is_journal_name(e->d_name)) found.push_back(base::path_join(dir, e->d_name));
    for (const auto& path : found) recover_one(path);
}

}  // namespace zorvik::ops
