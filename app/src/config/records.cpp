#include "config/records.hpp"

#include <charconv>
#include <limits>

#include "zorvik/base/path.hpp"

namespace zorvik::config {

ColorScheme default_color_scheme() {
    return ColorScheme{
        .background = "#1e1e2e",
        .text = "#cdd6f4",
        .primary = "#89b4fa",
        .success = "#a6e3a1",
        .warning = "#f9e2af",
        .danger = "#f38ba8",
    };
}

namespace {



char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::uint64_t volume_size_from_text(std::string_view text) {
    constexpr std::uint64_t cap = 4294967295ULL;
    std::string_view s = base::trim_space(text);
    if (s.empty()) return 0;
    std::uint64_t multiplier = 1;
    switch (s.back()) {
        case 'K': case 'k': multiplier = 1024ULL; break;
        case 'M': case 'm': multiplier = 1048576ULL; break;
        case 'G': case 'g': multiplier = 1073741824ULL; break;
        default: break;
    }
    if (multiplier != 1) {
        s.remove_suffix(1);
        s = base::trim_space(s);
    }
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    if (value != 0 && multiplier > std::numeric_limits<std::uint64_t>::max() / value) return 0;
    std::uint64_t product = value * multiplier;
    return product < cap ? product : cap;
}

bool editor_mime_matches(std::string_view pattern, std::string_view mime) {
    if (pattern == "*" || pattern == "*/*") return true;
    if (pattern.size() >= 2 && pattern.ends_with("/*")) {
        return mime.starts_with(pattern.substr(0, pattern.size() - 1));
    }
    if (pattern.size() != mime.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (ascii_lower(pattern[i]) != ascii_lower(mime[i])) return false;
    }
    return true;
}

const EditorEntry* find_editor_entry(const std::vector<EditorEntry>& editors, std::string_view mime) {
    for (const auto& entry : editors) {
        if (editor_mime_matches(entry.mime, mime)) return &entry;
    }
    return nullptr;
}

}  // namespace zorvik::config
