// libFuzzer target for the decoders: the first byte picks the format (and for
// raw LZMA1 the next five are its properties), the rest is the compressed
// data. Every decoder must end in data or an error within its memory limit,
// and every restart point it notes must give the same bytes again. Xz and
// zstd are also decoded on several threads (with a small piece limit, so
// that the reader's own decoding of large pieces runs too): what both give
// must be the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/codec/decoders.hpp"
#include "zorvik/codec/parallel.hpp"
#include "zorvik/codec/stream.hpp"

namespace codec = zorvik::codec;

namespace {

constexpr std::size_t kMaxOutput = 16u << 20;
constexpr std::size_t kResumeOutput = 1u << 20;

std::string drain(codec::ByteReader& r, std::size_t cap) {
    std::string out;
    std::string buf(64 * 1024, '\0');
    while (out.size() < cap) {
        auto got = r.read(buf.data(), std::min(buf.size(), cap - out.size()));
        if (!got || *got == 0) break;
        out.append(buf.data(), *got);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr codec::Format kFormats[] = {codec::Format::Gzip, codec::Format::Bzip2,   codec::Format::Xz,
                                                 codec::Format::Zstd, codec::Format::Deflate, codec::Format::Zlib,
                                                 codec::Format::Lzma1};
    const codec::Format format = kFormats[data[0] % std::size(kFormats)];
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    codec::DecoderOptions o;
    o.memory_limit = 64u << 20;
    o.concatenated = (data[0] & 0x80) == 0;
    if (format == codec::Format::Lzma1) {
        if (bytes.size() < 5) return 0;
        std::copy_n(bytes.begin(), 5, o.lzma_properties.begin());
        bytes.remove_prefix(5);
    }
    std::vector<codec::RestartPoint> points;
    o.on_restart_point = [&](codec::RestartPoint p) { points.push_back(std::move(p)); };
    o.restart_interval = 4096;
    o.restart_budget = 2;

    std::string whole;
    {
        auto dec = codec::open_decoder(format, std::make_unique<codec::MemoryReader>(bytes), o);
        if (!dec) return 0;
        whole = drain(**dec, kMaxOutput);
    }
    o.on_restart_point = nullptr;
    if (format == codec::Format::Xz || format == codec::Format::Zstd) {
        if (auto dec = codec::open_parallel_decoder(format, codec::memory_source(bytes), 3, o, 64u << 10)) {
            std::string again = drain(*dec, kMaxOutput);
            std::size_t n = std::min(again.size(), whole.size());
            if (std::string_view(again).substr(0, n) != std::string_view(whole).substr(0, n)) std::abort();
        }
    }
    for (std::size_t i = 0; i < points.size() && i < 4; ++i) {
        const auto& p = points[points.size() - 1 - i];
        if (p.input_offset > bytes.size()) std::abort();
        // A read that ends in an error returns none of its bytes: points it
        // noted may lie past what the first pass gave.
        if (p.output_offset > whole.size()) continue;
        auto dec = codec::open_decoder_at(
            format, std::make_unique<codec::MemoryReader>(bytes.substr(static_cast<std::size_t>(p.input_offset))), p,
            o);
        if (!dec) continue;
        std::string again = drain(**dec, kResumeOutput);
        std::string_view before = std::string_view(whole).substr(static_cast<std::size_t>(p.output_offset));
        std::size_t n = std::min(again.size(), before.size());
        if (std::string_view(again).substr(0, n) != before.substr(0, n)) std::abort();
    }
    return 0;
}
