// Downloads and verifies one update the way the window does, against a
// server whose CA the run script made: driver <ca.pem> <url> <sha256-hex>
// <signature-base64> <public-key-hex> <size>. APPIMAGE names the file the
// download goes beside. Exit 0 when the update was verified.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zorvik/self_update/update.hpp"

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s ca url sha256 signature public-key-hex size\n", argv[0]);
        return 2;
    }
    zorvik::self_update::UpdaterConfig c;
    c.current_version = "1.3.6";
    c.user_agent = "zorvik/1.3.6";
    c.ca_file = argv[1];
    const std::string key = argv[5];
    if (key.size() != 64) return 2;
    for (std::size_t i = 0; i < 32; ++i) c.public_key[i] = static_cast<std::uint8_t>(std::stoul(key.substr(2 * i, 2), nullptr, 16));
    zorvik::self_update::Offer offer{"9.9.9", "", argv[2], argv[3], argv[4], std::strtoull(argv[6], nullptr, 10)};
    auto r = zorvik::self_update::apply_update(offer, c, [](const zorvik::self_update::DownloadProgress&) {});
    if (!r) {
        std::fprintf(stderr, "%s\n", zorvik::self_update::update_error_text(r.error()).c_str());
        return 1;
    }
    return 0;
}
