// libFuzzer target for the 7z header reader: arbitrary bytes as an archive,
// read without and with a password; what reads is indexed and its first
// blocks are decoded through the block walk (with the same memory limits
// the plugin keeps).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sevenz_archive.hpp"
#include "sevenz_decode.hpp"
#include "sevenz_index.hpp"

namespace sz = zorvik::sevenvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    sz::ReadLimits limits;
    limits.max_header_bytes = 16u << 20;
    limits.max_decoder_memory = 64u << 20;
    for (const std::string password : {"", "pw"}) {
        auto archive = sz::read_archive_bytes(bytes, password, limits);
        if (!archive) continue;
        sz::PathIndex index;
        (void)sz::PathIndex::build(**archive, index);
        sz::MemoryPackSource source(bytes);
        const std::size_t blocks = std::min<std::size_t>((*archive)->folders.size(), 4);
        for (std::uint32_t b = 0; b < blocks; ++b) {
            std::uint64_t budget = 64u << 20;  // decoded bytes per input
            (void)sz::walk_block(source, **archive, b, password,
                                 [&](std::uint32_t, sz::MemberReader& member) -> sz::SzResult<bool> {
                                     char buf[4096];
                                     while (budget > 0) {
                                         auto n = member.read(buf, sizeof buf);
                                         if (!n) return std::unexpected(n.error());
                                         if (*n == 0) break;
                                         budget -= std::min<std::uint64_t>(budget, *n);
                                     }
                                     return budget > 0;
                                 },
                                 limits);
        }
    }
    return 0;
}
