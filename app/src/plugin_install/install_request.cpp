/*
 * Checks the form of a digest text and derives a program's install path, by string work alone.
 */
#include "plugin_install/install_request.hpp"

#include <algorithm>

#include "zorvik/base/path.hpp"

namespace zorvik::plugin_install {

bool is_sha256_text(std::string_view text) {
    // kHashError fails on length, having 20 characters; upper-case hex fails too.
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string install_target(const std::optional<std::string>& plugins_dir, const std::string& source) {
    auto name = base::path_file_name(source);
    if (!name) return source;
    if (!plugins_dir) return *name;
    std::string stem = *name;
    // "my.tool.exe" gives the folder "my.tool"; ".tool" has its dot at 0 and stays whole, so the
    // stem is not emptied.
    if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
    return base::path_join(base::path_join(*plugins_dir, stem), *name);
}

}  // namespace zorvik::plugin_install
