// Blocks whose coders our own chain does not run (PPMd, BCJ2, and any coder
// with several streams) are decoded by libarchive: it is handed a small 7z
// archive made of this block's packed streams and a header describing just
// this block, read through its callbacks straight from the archive file.
#pragma once

#include <memory>
#include <string>

#include "sevenz_decode.hpp"

namespace zorvik::sevenvane {

SzResult<std::unique_ptr<ByteStream>> open_block_through_libarchive(const PackSource& source, const Archive& archive,
                                                                    const Folder& folder, const std::string& password,
                                                                    const ReadLimits& limits);

}  // namespace zorvik::sevenvane
