/*
 * Provides the viewer's bytes, either held in a string or mapped from a regular file, behind one
 * string_view. map_file opens and checks the file, maps it, installs the SIGBUS handler and enters
 * the map in a global table before anyone can read through it. The handler looks the faulting
 * address up in that table and puts zero pages in place, and the destructor takes the entry out
 * again before unmapping.
 */
#include "source.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "zorvik/base/os_error.hpp"

namespace zorvik::viewer {

namespace {

// The maps the guard may repair; a fixed table so the handler needs no lock.
struct MapSlot {
    // Zero marks a free slot.
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::size_t> length{0};
};
std::array<MapSlot, 64> g_maps;
// One flag for all maps of the process; it is set by the handler and not cleared again.
std::atomic<bool> g_truncated{false};
std::atomic<bool> g_guard_installed{false};
struct sigaction g_previous {};

void register_map(void* start, std::size_t length) {
    for (auto& slot : g_maps) {
        std::uintptr_t expected = 0;
        // The exchange claims the slot against other threads. Until the length is stored it reads
        // 0, so the handler matches no address in a half-filled slot.
        if (slot.start.compare_exchange_strong(expected, reinterpret_cast<std::uintptr_t>(start))) {
            slot.length.store(length);
            return;
        }
    }
}

void unregister_map(void* start) {
    for (auto& slot : g_maps) {
        if (slot.start.load() == reinterpret_cast<std::uintptr_t>(start)) {
            // The length goes first, so that the slot is not offered as free while it still
            // carries the old length.
            slot.length.store(0);
            slot.start.store(0);
            return;
        }
    }
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (auto& slot : g_maps) {
        const std::uintptr_t start = slot.start.load();
        const std::size_t length = slot.length.load();
        if (start == 0 || addr < start || addr >= start + length) continue;
        // Zero pages from the faulting page to the end of the map: the
        // access is retried and reads zeros.
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        // With 4096-byte pages, a map at 0x10000 of length 0x5000 and a fault at 0x12345, from is
        // 0x12000 and 0x3000 bytes are replaced.
        const std::uintptr_t from = addr & ~(page - 1);
        void* at = static_cast<char*>(info->si_addr) - (addr - from);
        void* r = ::mmap(at, start + length - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (r != MAP_FAILED) {
            g_truncated.store(true);
            return;
        }
        break;
    }
    // Not ours: behave as without the guard.
    if (g_previous.sa_flags & SA_SIGINFO) {
        // SA_SIGINFO tells which of the two handler members the earlier action filled in.
        if (g_previous.sa_sigaction) return g_previous.sa_sigaction(sig, info, context);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler) {
        return g_previous.sa_handler(sig);
    }
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);
}

}  // namespace

void install_truncation_guard() {
    // A second installation would save on_sigbus as its own predecessor, and a fault outside the
    // table would then call itself without end.
    if (g_guard_installed.exchange(true)) return;
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    // SA_NODEFER leaves SIGBUS unblocked inside the handler, so the raise at its end takes effect
    // at once.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous);
}

bool source_truncated() { return g_truncated.load(); }

std::shared_ptr<const SourceBytes> SourceBytes::in_memory(std::string bytes) {
    auto s = std::shared_ptr<SourceBytes>(new SourceBytes());
    s->held_ = std::move(bytes);
    // The view is taken after the move, since a short string's characters live inside the string
    // object and change address with it.
    s->view_ = s->held_;
    return s;
}

SourceBytes::~SourceBytes() {
    if (map_) {
        // Once unmapped, the address range can be reused; a stale entry would let the handler
        // overwrite a foreign map with zeros.
        unregister_map(map_);
        ::munmap(map_, map_len_);
    }
}

std::expected<base::UniqueFd, int> open_regular_file(const std::string& path, struct stat& st) {
    struct stat first {};
    {
        base::UniqueFd probe(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (!probe) return std::unexpected(errno);
        if (::fstat(probe.get(), &first) != 0) return std::unexpected(errno);
    }
    if (S_ISDIR(first.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(first.st_mode)) return std::unexpected(ENODEV);
    // O_NONBLOCK and O_NOCTTY matter if the path was swapped for a FIFO or a terminal since the
    // probe.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    // Replaced between the two opens: judge what was opened.
    if (!S_ISREG(st.st_mode) || st.st_dev != first.st_dev || st.st_ino != first.st_ino)
        return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : ENODEV);
    return fd;
}

std::expected<Bytes, std::string> map_file(const std::string& path) {
    struct stat st {};
    auto opened = open_regular_file(path, st);
    if (!opened) return std::unexpected(base::os_error_text(opened.error()));
    // mmap refuses a length of zero.
    if (st.st_size == 0) return SourceBytes::in_memory({});
    const auto length = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, opened->get(), 0);
    // Saved before the descriptor is closed, as closing may change errno. The map itself outlives
    // the descriptor.
    const int err = errno;
    opened->reset();
    if (map == MAP_FAILED) return std::unexpected(base::os_error_text(err));
    install_truncation_guard();
    register_map(map, length);
    auto s = std::shared_ptr<SourceBytes>(new SourceBytes());
    s->map_ = map;
    s->map_len_ = length;
    s->view_ = std::string_view(static_cast<const char*>(map), length);
    return s;
}

}  // namespace zorvik::viewer
