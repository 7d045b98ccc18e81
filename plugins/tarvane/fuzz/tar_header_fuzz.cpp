// libFuzzer target for the tar header parser: arbitrary bytes read entry by
// entry (every entry's data read too, up to a bound), and the same bytes
// indexed as a plain archive. Neither may crash, hang or take unbounded
// memory, whatever the headers claim. Bytes that begin as xz or zstd data are
// indexed as a compressed archive too (several blocks or frames are decoded
// on several threads).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tar_index.hpp"
#include "tar_reader.hpp"

namespace tv = zorvik::tarvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    {
        zorvik::codec::MemoryReader mem(bytes);
        tv::TarReader reader(mem, 512);
        // A sparse entry may rightly expand to terabytes of holes: read a bounded part.
        std::uint64_t budget = 64u << 20;
        for (int i = 0; i < 100000; ++i) {
            auto e = reader.next();
            if (!e || !*e) break;
            char buf[65536];
            while (budget > 0) {
                auto got = reader.read_data(buf, sizeof buf);
                if (!got || *got == 0) break;
                budget -= std::min<std::uint64_t>(budget, *got);
            }
        }
    }
    int fd = ::memfd_create("tar", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
        tv::TarIndex index = tv::tar_build_index("/proc/self/fd/" + std::to_string(fd), tv::TarCompression::None);
        // Every folder lists: walk the tree once.
        std::size_t seen = 0;
        for (std::uint32_t i = 0; i < index.node_count(); ++i) seen += index.key_of(i).size() > 0;
        if (seen != index.node_count()) __builtin_trap();
        auto compression = bytes.starts_with("\xfd" "7zXZ")       ? tv::TarCompression::Xz
                           : bytes.starts_with("\x28\xb5\x2f\xfd") ? tv::TarCompression::Zstd
                                                                   : tv::TarCompression::None;
        if (compression != tv::TarCompression::None) {
            tv::TarIndex packed = tv::tar_build_index("/proc/self/fd/" + std::to_string(fd), compression);
            if (packed.record_count() > packed.node_count()) __builtin_trap();
        }
    }
    ::close(fd);
    return 0;
}
