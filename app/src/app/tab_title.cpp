/*
 * Picks the text for a panel tab and cuts it to the character limit. tab_title chooses one source
 * by fixed priority, nested_title puts a scheme-like prefix before a nested file system's name,
 * and shorten_title then treats that prefix like a real URL scheme. Lengths are counted in UTF-8
 * characters, not bytes.
 */
#include "app/tab_title.hpp"

#include <fmt/format.h>

#include "app/text.hpp"
#include "zorvik/base/path.hpp"

namespace zorvik::app {

std::string shorten_title(std::string_view text) {
    const std::size_t total = char_count(text);
    if (total <= kTabTitleChars) return std::string(text);
    std::string_view prefix, rest = text;
    if (auto p = text.find("://"); p != std::string_view::npos) {
        prefix = text.substr(0, p + 3);
        rest = text.substr(p + 3);
    }
    std::string_view head = rest, tail;
    // A slash at position 0 does not split, so "/name" stays whole in head.
    if (auto slash = rest.rfind('/'); slash != std::string_view::npos && slash > 0) {
        head = rest.substr(0, slash);
        tail = rest.substr(slash);
    }
    const long used = static_cast<long>(char_count(prefix) + char_count(tail) + 1);
    const long room = std::max(static_cast<long>(kTabTitleChars) - used, 0L);
    const long head_chars = static_cast<long>(char_count(head));
    if (room > 1 && room < head_chars) {
        const long keep = room * 3 / 5;
        return std::string(prefix) + first_chars(head, static_cast<std::size_t>(keep)) + "\u2026" +
               last_chars(head, static_cast<std::size_t>(room - keep)) + std::string(tail);
    }
    // Prefix and tail leave the head at most one character here, so the whole text is cut instead:
    // 16 + 1 + 11 = 28.
    return first_chars(text, 16) + "\u2026" + last_chars(text, 11);
}

std::string nested_title(std::string_view name) {
    const std::string lower = lower_utf8(name);
    std::string kind;
    // Compound endings are tested first, because the last dot of "a.tar.gz" would yield only "gz".
    for (const char* k : {"tar.gz", "tar.bz2", "tar.xz", "tar.zst", "tgz"}) {
        if (lower.ends_with(std::string(".") + k)) {
            kind = k;
            break;
        }
    }
    if (kind.empty()) {
        auto dot = name.rfind('.');
        // With no dot, or only a leading one, the whole name becomes the kind; otherwise the
        // extension keeps its case.
        kind = dot != std::string_view::npos && dot != 0 ? std::string(name.substr(dot + 1)) : std::string(name);
    }
    return fmt::format("{}://{}", kind, name);
}

std::string tab_title(const TabTitleInput& in, const std::function<std::string(std::string_view)>& tr) {
    if (in.scheme == "trash") return tr("tab-trash");
    if (in.scheme == "search") return tr("tab-search");
    if (!in.base_url.empty()) return shorten_title(in.base_url);
    if (in.nested) return shorten_title(nested_title(*in.nested));
    // A location without a last component falls through and is shown as a whole.
    if (auto last = base::path_file_name(in.location)) return shorten_title(*last);
    return shorten_title(in.location);
}

}  // namespace zorvik::app
