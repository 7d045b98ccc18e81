// A walk over the block headers of a RAR 4 or RAR 5 volume set, for what the
// archive library does not check or report: every block lying inside its
// volume, the data checksum of each file, and its encryption.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rar_volumes.hpp"

namespace zorvik::rarvane {

// One file of the set (its pieces across volumes joined).
struct RarFileFacts {
    std::uint32_t crc = 0;
    std::uint64_t unpacked_size = 0;
    bool has_crc = false;
    bool encrypted = false;
    bool is_dir = false;
    bool continues_past_end = false;  // its last piece says another volume follows, and none does
};

struct RarHeaderScan {
    std::vector<RarFileFacts> files;  // in archive order
    // A block that does not fit in its volume, or a header that cannot be
    // parsed: the archive is damaged. Empty when the walk was clean.
    std::optional<std::string> damaged;
    // The walk could not follow the archive (no signature at the start, or
    // encrypted headers): nothing is known beyond the archive library's view.
    bool unknown = false;
    // A file piece that should go on in the next volume is not continued
    // there, or a volume starts with the continuation of nothing: a volume
    // of the set is repeated, missing or out of order.
    bool broken_set = false;
};

RarHeaderScan scan_rar_headers(VolumeSet& volumes);

}  // namespace zorvik::rarvane
