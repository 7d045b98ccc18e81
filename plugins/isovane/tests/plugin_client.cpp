#include "plugin_client.hpp"

#include <cstdint>

namespace zorvik::vane_testing {

std::string pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

}  // namespace zorvik::vane_testing
