#include "ftp_listing.hpp"

#include <array>
#include <charconv>

#include "zorvik/base/path.hpp"

namespace zorvik::ftpvane {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over one line: fields separated by runs of white space.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    bool at_end() const { return i >= s.size(); }
    // Skips at least one white-space character.
    bool spaces() {
        std::size_t start = i;
        while (i < s.size() && is_space(s[i])) ++i;
        return i > start;
    }
    std::string_view field() {
        std::size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        return s.substr(start, i - start);
    }
    std::string_view rest() const { return s.substr(i); }
};

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<int> month_of(std::string_view m) {
    static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
    if (m.size() != 3) return std::nullopt;
    std::string lower;
    for (char c : m) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (std::size_t k = 0; k < kMonths.size(); ++k)
        if (kMonths[k] == lower) return static_cast<int>(k);
    return std::nullopt;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool valid_date(int year, int month0, int day) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month0 < 0 || month0 > 11 || day < 1) return false;
    int max = kDays[month0];
    if (month0 == 1 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) max = 29;
    return day <= max;
}

std::optional<std::int64_t> utc_seconds(int year, int month0, int day, int hour, int minute, int second) {
    if (!valid_date(year, month0, day) || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 60)
        return std::nullopt;
    return days_from_civil(year, static_cast<unsigned>(month0 + 1), static_cast<unsigned>(day)) * 86400 +
           std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
}

std::uint64_t clamp_epoch(std::int64_t t) { return t < 0 ? 0 : static_cast<std::uint64_t>(t); }

int year_of(std::time_t now) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    return tm.tm_year + 1900;
}

std::optional<int> small_number(std::string_view s, std::size_t min_digits, std::size_t max_digits) {
    if (s.size() < min_digits || s.size() > max_digits || !all_digits(s)) return std::nullopt;
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// "-rw-r--r--   1 owner group  12 Mar  5  2019 name" and its forms.
std::optional<ParsedLine> parse_unix(std::string_view line, std::time_t now) {
    if (line.size() < 11) return std::nullopt;
    char t = line[0];
    if (t != '-' && t != 'd' && t != 'l') return std::nullopt;
    for (std::size_t k = 1; k <= 9; ++k) {
        char c = line[k];
        if (c != '-' && c != 'r' && c != 'w' && c != 'x' && c != 's' && c != 'S' && c != 't' && c != 'T')
            return std::nullopt;
    }
    Cursor cur{line, 10};
    if (!cur.spaces()) return std::nullopt;
    if (!all_digits(cur.field()) || !cur.spaces()) return std::nullopt;  // link count
    if (cur.field().empty() || !cur.spaces()) return std::nullopt;       // owner
    if (cur.field().empty() || !cur.spaces()) return std::nullopt;       // group
    auto size = decimal(cur.field());
    if (!size || !cur.spaces()) return std::nullopt;
    auto month = month_of(cur.field());
    if (!cur.spaces()) return std::nullopt;
    auto day = small_number(cur.field(), 1, 2);
    if (!cur.spaces()) return std::nullopt;
    std::string_view when = cur.field();
    if (!cur.spaces() || cur.at_end()) return std::nullopt;
    std::string_view name = cur.rest();
    if (!month || !day) return std::nullopt;

    std::optional<std::int64_t> time;
    if (auto colon = when.find(':'); colon != std::string_view::npos) {
        auto hour = small_number(when.substr(0, colon), 1, 2);
        auto minute = small_number(when.substr(colon + 1), 1, 2);
        if (!hour || !minute) return std::nullopt;
        int year = year_of(now);
        time = utc_seconds(year, *month, *day, *hour, *minute, 0);
        if (time && *time > static_cast<std::int64_t>(now) + 15552000) time = utc_seconds(year - 1, *month, *day, *hour, *minute, 0);
    } else {
        auto year = small_number(when, 4, 4);
        if (!year) return std::nullopt;
        time = utc_seconds(*year, *month, *day, 0, 0, 0);
    }
    if (!time) return std::nullopt;

    ParsedLine out;
    out.type = t == 'd' ? FtpEntryType::Directory : t == 'l' ? FtpEntryType::Symlink : FtpEntryType::File;
    out.size = *size;
    out.mtime = clamp_epoch(*time);
    if (out.type == FtpEntryType::Symlink) {
        if (auto arrow = name.find(" -> "); arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    out.name = std::string(name);
    return out;
}

// "01-02-24  10:30AM       <DIR>          name" or with a size "1,234,567".
std::optional<ParsedLine> parse_dos(std::string_view line) {
    // mm-dd-yy
    if (line.size() < 8) return std::nullopt;
    auto mm = small_number(line.substr(0, 2), 2, 2);
    auto dd = small_number(line.substr(3, 2), 2, 2);
    auto yy = small_number(line.substr(6, 2), 2, 2);
    if (line[2] != '-' || line[5] != '-' || !mm || !dd || !yy) return std::nullopt;
    Cursor cur{line, 8};
    if (!cur.spaces()) return std::nullopt;
    // hh:mm with AM/PM, joined or after spaces.
    std::string_view rest = cur.rest();
    if (rest.size() < 5 || rest[2] != ':') return std::nullopt;
    auto hh = small_number(rest.substr(0, 2), 2, 2);
    auto mi = small_number(rest.substr(3, 2), 2, 2);
    if (!hh || !mi) return std::nullopt;
    cur.i += 5;
    cur.spaces();
    std::string_view ampm = cur.s.substr(cur.i, 2);
    if (ampm != "AM" && ampm != "PM") return std::nullopt;
    cur.i += 2;
    if (!cur.spaces()) return std::nullopt;
    bool dir = false;
    std::uint64_t size = 0;
    std::string_view sizefield = cur.field();
    if (sizefield == "<DIR>") {
        dir = true;
        if (!cur.spaces()) return std::nullopt;
    } else {
        std::string digits;
        for (char c : sizefield) {
            if (c == ',') continue;
            if (!is_digit(c)) return std::nullopt;
            digits += c;
        }
        if (!digits.empty()) {
            auto v = decimal(digits);
            if (!v) return std::nullopt;
            size = *v;
        }
        if (!cur.spaces()) return std::nullopt;
    }
    if (cur.at_end()) return std::nullopt;
    if (*hh < 1 || *hh > 12) return std::nullopt;
    int hour = *hh % 12 + (ampm == "PM" ? 12 : 0);
    int year = *yy < 70 ? 2000 + *yy : 1900 + *yy;
    auto time = utc_seconds(year, *mm - 1, *dd, hour, *mi, 0);
    if (!time) return std::nullopt;
    ParsedLine out;
    out.type = dir ? FtpEntryType::Directory : FtpEntryType::File;
    out.size = dir ? 0 : size;
    out.mtime = clamp_epoch(*time);
    out.name = std::string(cur.rest());
    return out;
}

std::string lower(std::string_view s) {
    std::string out;
    for (char c : s) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// "type=file;size=12;modify=20240105120000; name": the facts stand before the
// first space, the name after it (and may hold ';').
std::optional<ParsedLine> parse_facts(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    std::string_view facts = line.substr(0, space);
    if (facts.back() != ';' || facts.find('=') == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(space + 1);
    if (name.empty()) return std::nullopt;
    ParsedLine out;
    std::size_t start = 0;
    while (start < facts.size()) {
        auto semi = facts.find(';', start);
        std::string_view piece = facts.substr(start, semi - start);
        start = semi + 1;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = lower(piece.substr(0, eq));
        std::string_view value = piece.substr(eq + 1);
        if (key == "type") {
            std::string v = lower(value);
            if (v == "dir" || v == "cdir" || v == "pdir") out.type = FtpEntryType::Directory;
            else if (v == "file") out.type = FtpEntryType::File;
            else if (v == "link") out.type = FtpEntryType::Symlink;
            else return std::nullopt;
        } else if (key == "size") {
            auto v = decimal(value);
            if (!v) return std::nullopt;
            out.size = *v;
        } else if (key == "modify") {
            std::string_view digits = value.substr(0, value.find('.'));
            if (digits.size() != 14 || !all_digits(digits)) return std::nullopt;
            auto num = [&](std::size_t at, std::size_t n) { return *small_number(digits.substr(at, n), n, n); };
            auto time = utc_seconds(num(0, 4), num(4, 2) - 1, num(6, 2), num(8, 2), num(10, 2), num(12, 2));
            if (!time) return std::nullopt;
            out.mtime = clamp_epoch(*time);
        } else if (key == "unix.mode") {
            if (value.size() != 3 && value.size() != 4) return std::nullopt;
        }
    }
    out.name = std::string(name);
    return out;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    if (base::is_valid_utf8(bytes)) return std::string(bytes);
    return base::display_lossy(bytes);
}

std::optional<ParsedLine> parse_list_line(std::string_view line, std::time_t now) {
    if (auto u = parse_unix(line, now)) return u;
    if (auto d = parse_dos(line)) return d;
    return parse_facts(line);
}

std::vector<ParsedLine> parse_listing(std::string_view data, std::time_t now) {
    std::vector<ParsedLine> out;
    std::size_t start = 0;
    while (start < data.size()) {
        auto nl = data.find('\n', start);
        std::string_view raw = data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? data.size() : nl + 1;
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        if (raw.empty()) continue;
        std::string text = lossy_utf8(raw);
        if (auto p = parse_list_line(text, now)) out.push_back(std::move(*p));
    }
    return out;
}

plugin_protocol::WireEntry ftp_list_entry(const ParsedLine& line) {
    plugin_protocol::WireEntry e;
    e.name = line.name;
    e.mtime = line.mtime;
    e.size = line.size;
    e.is_dir = line.type == FtpEntryType::Directory;
    e.is_symlink = line.type == FtpEntryType::Symlink;
    e.mode = e.is_dir ? 0755 : 0644;
    return e;
}

}  // namespace zorvik::ftpvane
