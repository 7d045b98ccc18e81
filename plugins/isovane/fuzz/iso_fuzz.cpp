// libFuzzer target: an image of any bytes through the volume descriptors, the
// directory records and their system use entries, lookups and data reads.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "iso_volume.hpp"

using namespace zorvik::isovane;

namespace {

void walk(const IsoImage& image, const IsoRecord& dir, int depth, int& budget) {
    if (depth > 6 || --budget < 0) return;
    auto records = image.read_dir(dir);
    if (!records) return;
    for (const auto& r : (*records)->records) {
        if (is_dot_entry(r.name) || r.relocated) continue;
        if (r.is_dir) {
            walk(image, r, depth + 1, budget);
        } else if (r.size > 0) {
            char buf[64];
            const std::size_t n = r.size < sizeof buf ? static_cast<std::size_t>(r.size) : sizeof buf;
            (void)image.read_data(r, r.size - n, buf, n);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bool malformed = false;
    (void)susp_entries(std::string_view(reinterpret_cast<const char*>(data), size), malformed);
    (void)decode_ucs2be(std::string_view(reinterpret_cast<const char*>(data), size < 256 ? size : 256));

    // Short inputs are padded to an image: the descriptors start at 32 KiB.
    int fd = ::memfd_create("iso", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::string image(reinterpret_cast<const char*>(data), size);
    if (image.size() >= 2048 && image.size() < 64 * 1024) image.insert(0, std::string(16 * 2048, '\0'));
    if (::write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
        ::close(fd);
        return 0;
    }
    auto opened = IsoImage::open(zorvik::base::UniqueFd(fd), [](const std::string&) {});
    if (!opened) return 0;
    int budget = 200;
    walk(*opened, opened->root(), 0, budget);
    (void)opened->find("/a/b/c");
    (void)opened->find("/README.TXT");
    return 0;
}
