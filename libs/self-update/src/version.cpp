/*
 * Parses semantic version strings and puts them in a total order. parse_version cuts the text into
 * core, pre-release and build parts, then checks them with number() and identifiers(), returning
 * the first failure as text. compare_versions relies on those checks, because comparing
 * pre-release numbers by length is right only when leading zeros have been refused. Unlike plain
 * semver precedence, build metadata also takes part in the order, as the last tie-breaker.
 */
#include <charconv>

#include <fmt/format.h>

#include "zorvik/self_update/update.hpp"

namespace zorvik::self_update {

namespace {

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// An empty view passes, so number() tests for empty input first, and an empty build identifier is
// compared as a number.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::expected<std::uint64_t, std::string> number(std::string_view part, const char* what) {
    if (part.empty()) return std::unexpected(fmt::format("empty {} version number", what));
    if (!all_digits(part)) return std::unexpected(fmt::format("unexpected character in {} version number", what));
    // The size test lets a lone "0" through while "01" fails.
    if (part.size() > 1 && part[0] == '0') return std::unexpected(fmt::format("invalid leading zero in {} version number", what));
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The digits are already checked, so what can still fail is the range: 18446744073709551616 is
    // one too large.
    if (ec != std::errc() || end != part.data() + part.size())
        return std::unexpected(fmt::format("value of {} version number exceeds u64::MAX", what));
    return v;
}

std::expected<std::vector<std::string>, std::string> identifiers(std::string_view text, bool pre) {
    std::vector<std::string> out;
    const char* what = pre ? "pre-release" : "build metadata";
    std::size_t start = 0;
    for (;;) {
        auto dot = text.find('.', start);
        // After a trailing dot, start equals text.size(); substr then yields an empty view, so
        // "a." fails like "a..b".
        std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return std::unexpected(fmt::format("empty identifier segment in {}", what));
        for (char c : id)
            if (!is_ident_char(c)) return std::unexpected(fmt::format("unexpected character '{}' in {}", c, what));
        // Build metadata may keep leading zeros, and so may mixed pre-release identifiers such as
        // "0a".
        if (pre && id.size() > 1 && id[0] == '0' && all_digits(id))
            return std::unexpected(std::string("invalid leading zero in pre-release identifier"));
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Digits-only identifiers compare as numbers (by length, then text) and sort
// before the others, which compare as ASCII text.
std::strong_ordering compare_ident(std::string_view a, std::string_view b) {
    bool da = all_digits(a), db = all_digits(b);
    if (da && db) {
        // Without leading zeros the longer number is the larger: "9" is below "10" although its
        // text sorts after it.
        if (auto c = a.size() <=> b.size(); c != 0) return c;
        return a.compare(b) <=> 0;
    }
    if (da != db) return da ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::string_view strip_zeros(std::string_view s) {
    while (!s.empty() && s.front() == '0') s.remove_prefix(1);
    return s;
}

std::strong_ordering compare_build_ident(std::string_view a, std::string_view b) {
    bool da = all_digits(a), db = all_digits(b);
    if (da && db) {
        // Build numbers may have leading zeros, so they are stripped before length is compared:
        // "01" is below "2". "01" and "1" tie here and are settled by their full length.
        auto sa = strip_zeros(a), sb = strip_zeros(b);
        if (auto c = sa.size() <=> sb.size(); c != 0) return c;
        if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
        return a.size() <=> b.size();  // more leading zeros is greater
    }
    if (da != db) return da ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

template <class F>
std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b, F f) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (auto c = f(a[i], b[i]); c != 0) return c;
    }
    // With a common start the longer list is greater, so alpha is below alpha.1.
    return a.size() <=> b.size();
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
    Version v;
    std::string_view core = text;
    // The optionals tell a missing part from an empty one: "1.3.7" is fine, but "1.3.7-" has an
    // empty pre-release and fails in identifiers().
    std::optional<std::string_view> pre, build;
    // The plus is cut off before the dash is looked for, because build metadata may contain
    // dashes: "1.0.0+a-b" has no pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
    }
    auto d1 = core.find('.');
    if (d1 == std::string_view::npos) return std::unexpected(std::string("unexpected end of input while parsing minor version number"));
    auto d2 = core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::unexpected(std::string("unexpected end of input while parsing patch version number"));
    auto major = number(core.substr(0, d1), "major");
    if (!major) return std::unexpected(major.error());
    auto minor = number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
    if (!minor) return std::unexpected(minor.error());
    auto patch = number(core.substr(d2 + 1), "patch");
    if (!patch) return std::unexpected(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (pre) {
        auto ids = identifiers(*pre, true);
        if (!ids) return std::unexpected(ids.error());
        v.pre = std::move(*ids);
    }
    if (build) {
        auto ids = identifiers(*build, false);
        if (!ids) return std::unexpected(ids.error());
        v.build = std::move(*ids);
    }
    return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre != b.pre) {
        // A release ranks above its own pre-releases: 1.3.6 is greater than 1.3.6-rc.1.
        if (a.pre.empty()) return std::strong_ordering::greater;
        if (b.pre.empty()) return std::strong_ordering::less;
        return compare_lists(a.pre, b.pre, compare_ident);
    }
    if (a.build == b.build) return std::strong_ordering::equal;
    // Absent build metadata counts as one empty (digits-only) identifier.
    std::vector<std::string> ab = a.build.empty() ? std::vector<std::string>{""} : a.build;
    std::vector<std::string> bb = b.build.empty() ? std::vector<std::string>{""} : b.build;
    return compare_lists(ab, bb, compare_build_ident);
}

}  // namespace zorvik::self_update
