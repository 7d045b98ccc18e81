// libFuzzer target for the plugin-protocol reader: arbitrary bytes through
// decode_message and, over a pipe, through read_message until the stream
// ends or fails. A message that decodes must encode and decode to itself.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zorvik/plugin_protocol/wire.hpp"

namespace pp = zorvik::plugin_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    auto decoded = pp::decode_message(bytes);
    if (decoded && *decoded) {
        // Several pointers may share one object on the wire; written out
        // again such a message can outgrow the reader's limit.
        std::string encoded = pp::encode_message(**decoded);
        if (encoded.size() <= pp::kMaxMessageWords * 8) {
            auto again = pp::decode_message(encoded);
            if (!again || !*again || !(**again == **decoded)) __builtin_trap();
        }
    }

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return 0;
    (void)::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    std::size_t at = 0;
    while (at < size) {
        ssize_t n = ::write(p[1], data + at, size - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    ::close(p[1]);
    for (int i = 0; i < 64; ++i) {
        auto m = pp::read_message(p[0]);
        if (!m || !*m) break;
    }
    ::close(p[0]);
    return 0;
}
