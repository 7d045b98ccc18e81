// libFuzzer target: the volume finder over any path and any set of siblings,
// and the header walk over any bytes as a one- or two-volume set.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <fmt/format.h>

#include "rar_headers.hpp"
#include "rar_index.hpp"
#include "rar_volumes.hpp"

using namespace zorvik::rarvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // Lines: the path, then the names that exist.
    const std::size_t nl = in.find('\n');
    const std::string path(in.substr(0, nl));
    std::set<std::string> present;
    for (std::size_t at = nl; at != std::string_view::npos && at < in.size();) {
        std::size_t next = in.find('\n', at + 1);
        present.insert(std::string(in.substr(at + 1, next == std::string_view::npos ? next : next - at - 1)));
        at = next;
    }
    auto names = rar_volume_names(
        path, [&](const std::string& p) { return present.contains(p); }, 300);
    if (names.empty() || names.size() > 300) __builtin_trap();
    (void)rar_entry_path(path);

    // The same bytes as an archive, cut into two volumes at the first byte's value.
    const std::size_t cut = size ? std::min<std::size_t>(data[0] * 16u, size) : 0;
    std::vector<std::string> paths;
    for (auto part : {in.substr(0, cut), in.substr(cut)}) {
        int fd = ::memfd_create("rar", 0);
        if (fd < 0) return 0;
        if (::write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size())) return 0;
        paths.push_back(fmt::format("/proc/self/fd/{}", fd));
    }
    {
        auto set = VolumeSet::open_paths(paths);
        if (set) (void)scan_rar_headers(*set);
    }
    for (const auto& p : paths) ::close(std::stoi(p.substr(14)));
    return 0;
}
