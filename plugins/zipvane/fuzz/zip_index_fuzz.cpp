// libFuzzer target for the zip plugin's reading side: arbitrary bytes as an
// archive file, indexed, every folder walked, and every file record read
// through the entry reader with no password and with a wrong one. Nothing
// may crash, hang or allocate beyond the decoders' limits.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "entry_reader.hpp"
#include "zip_index.hpp"

namespace zv = zorvik::zipvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = ::memfd_create("zip-fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t at = 0;
    while (at < size) {
        ssize_t n = ::write(fd, data + at, size - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    zv::IndexResult r = zv::build_zip_index(path);
    ::close(fd);
    if (r.error || !r.fd) return 0;
    // Every folder, by key, as List and Stat find them.
    std::vector<std::uint32_t> todo{zv::ZipIndex::kRoot};
    while (!todo.empty()) {
        const std::uint32_t id = todo.back();
        todo.pop_back();
        auto found = r.index.find(r.index.key_of(id));
        if (!found || *found != id) __builtin_trap();
        for (std::uint32_t c : r.index.children(id)) todo.push_back(c);
    }
    auto file = zv::adopt_archive_file(std::move(r.fd));
    if (!file) return 0;
    std::vector<unsigned char> buf(64 * 1024);
    const auto& records = r.index.records();
    for (std::uint32_t i = 0; i < records.size() && i < 64; ++i) {
        if (!r.index.live(i) || records[i].is_dir()) continue;
        (void)r.index.name(records[i]);
        for (const char* password : {"", "x"}) {
            auto reader = zv::EntryReader::open(*file, records[i], password);
            if (!reader) continue;
            std::uint64_t total = 0;
            while (total < (64u << 20)) {
                auto n = (*reader)->read(buf.data(), buf.size());
                if (!n || *n == 0) break;
                total += *n;
                if (total > records[i].size) __builtin_trap();  // the size check lets nothing more through
            }
        }
    }
    return 0;
}
