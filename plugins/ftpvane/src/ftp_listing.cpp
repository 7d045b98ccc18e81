/*
 * Turns the directory listings of FTP servers, which come in several layouts, into entries.
 * parse_listing cuts the data into lines, makes each valid UTF-8 and hands it to read_list_line,
 * which tries the Unix layout, the DOS layout, the summary line and the fact layout in turn. The
 * Unix and DOS parsers return nothing when a line does not fit, which lets the next reader try it;
 * what the last one refuses is counted as unreadable. The readers share no state, and the current
 * time is passed in because Unix dates can lack a year. ftp_list_entry then turns a parsed line
 * into the entry sent over the plugin protocol.
 */
#include "ftp_listing.hpp"

#include <array>
#include <charconv>

#include "zorvik/base/path.hpp"

namespace zorvik::ftpvane {

namespace {

// Limits the kept texts only; the count of unreadable lines goes on past it.
constexpr std::size_t kKeptUnreadableTexts = 10;
// Fields looked at before the date of a Unix line: link count, owner and
// group (which may hold spaces) and the size.
constexpr std::size_t kMaxUnixFields = 16;

// Plain ASCII comparisons. Unlike std::isspace they depend on no locale and accept bytes above
// 0x7F, which are negative where char is signed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An empty text is not a number. The callers rely on this to refuse empty fields.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// Signs are refused by the digit check, and a value above 2^64 - 1 by from_chars, so
// "18446744073709551616" gives nothing instead of a wrapped number.
std::optional<std::uint64_t> decimal(std::string_view s) {
    if (!all_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The digit limit is also what keeps `v` from overflowing. The callers here ask for four digits at
// most; more than nine might not fit an int.
std::optional<int> small_number(std::string_view s, std::size_t min_digits, std::size_t max_digits) {
    if (s.size() < min_digits || s.size() > max_digits || !all_digits(s)) return std::nullopt;
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

std::string lower(std::string_view s) {
    std::string out;
    for (char c : s) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// A number with one of the given suffixes (the CJK date units) or none.
std::optional<int> number_with_unit(std::string_view s, std::size_t min_digits, std::size_t max_digits,
                                    std::initializer_list<std::string_view> units) {
    // The digit limits apply to the number without its unit, so "5日" passes with one or two
    // digits. A unit on its own falls through to small_number, which refuses it.
    for (std::string_view u : units) {
        if (s.size() > u.size() && s.ends_with(u)) return small_number(s.substr(0, s.size() - u.size()), min_digits, max_digits);
    }
    return small_number(s, min_digits, max_digits);
}

// "Jan", "jan", "Sept", "September" and the CJK "3月" / "3월".
std::optional<int> month_of(std::string_view m) {
    static constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",
                                                                 "may",     "june",     "july",      "august",
                                                                 "september", "october", "november", "december"};
    for (std::string_view unit : {std::string_view("\xE6\x9C\x88"), std::string_view("\xEC\x9B\x94")}) {
        if (m.size() > unit.size() && m.ends_with(unit)) {
            auto n = small_number(m.substr(0, m.size() - unit.size()), 1, 2);
            // Months count from zero here, so "3月" gives 2. A month unit behind anything but 1 to
            // 12 ends the search, since no English name can match.
            if (n && *n >= 1 && *n <= 12) return *n - 1;
            return std::nullopt;
        }
    }
    if (m.size() < 3) return std::nullopt;
    const std::string l = lower(m);
    for (std::size_t k = 0; k < kMonths.size(); ++k) {
        const std::string_view full = kMonths[k];
        // Takes the full name or its first three letters in any case, and "sept" as the one other
        // short form. "marc" matches nothing.
        if (l == full || l == full.substr(0, 3) || (k == 8 && l == "sept")) return static_cast<int>(k);
    }
    return std::nullopt;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so that a leap day is its last day. January and February
    // therefore belong to the year before.
    y -= m <= 2;
    // Division rounds toward zero, so negative years are shifted first to round down. `yoe` then
    // always lies between 0 and 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A block of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 itself: y is 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 -
    // 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The month counts from zero, the day from one. The range check on the month has to come before it
// is used as an index. February has 29 days in 2000 and 2024, but 28 in 1900.
bool valid_date(int year, int month0, int day) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month0 < 0 || month0 > 11 || day < 1) return false;
    int max = kDays[month0];
    if (month0 == 1 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) max = 29;
    return day <= max;
}

// Takes the fields as UTC, since the listing lines read here name no zone. Second 60 is let
// through for leap seconds and gives the same value as second 0 of the next minute.
std::optional<std::int64_t> utc_seconds(int year, int month0, int day, int hour, int minute, int second) {
    if (!valid_date(year, month0, day) || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 60)
        return std::nullopt;
    return days_from_civil(year, static_cast<unsigned>(month0 + 1), static_cast<unsigned>(day)) * 86400 +
           std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
}

// Entry times are unsigned. Without this a date before 1970 would become a huge time in the far
// future.
std::uint64_t clamp_epoch(std::int64_t t) { return t < 0 ? 0 : static_cast<std::uint64_t>(t); }

int year_of(std::time_t now) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    return tm.tm_year + 1900;
}

// "H:MM", "HH:MM" or "HH:MM:SS".
bool clock_time(std::string_view s, int& hour, int& minute, int& second) {
    // Checks the form only; "25:99" passes here and is refused by utc_seconds. `hour` and `minute`
    // are written only on success, `second` may be changed even on failure.
    auto colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    auto h = small_number(s.substr(0, colon), 1, 2);
    std::string_view rest = s.substr(colon + 1);
    second = 0;
    if (auto c2 = rest.find(':'); c2 != std::string_view::npos) {
        auto sec = small_number(rest.substr(c2 + 1), 2, 2);
        if (!sec) return false;
        second = *sec;
        // Cuts the seconds off, so that "10:30:15" leaves "30" for the minutes.
        rest = rest.substr(0, c2);
    }
    auto m = small_number(rest, 2, 2);
    if (!h || !m) return false;
    hour = *h;
    minute = *m;
    return true;
}

// Byte offsets into the line, `end` one past the last byte. parse_unix and parse_dos need the
// offsets because the file name starts at a place counted from the end of a field.
struct Field {
    std::size_t begin, end;
};

// The white-space separated fields of `s` from `at`, at most `max` of them.
std::vector<Field> fields_of(std::string_view s, std::size_t at, std::size_t max) {
    std::vector<Field> out;
    std::size_t i = at;
    while (out.size() < max) {
        while (i < s.size() && is_space(s[i])) ++i;
        if (i >= s.size()) break;
        std::size_t b = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        out.push_back({b, i});
    }
    return out;
}

// A Unix date starting at field `i`: "Mar  5 10:30", "Mar  5  2019", "Sept
// 5 2019", "3月 5日 10:30", "2019-03-05 10:30". Gives the time and the index
// of its last field.
std::optional<std::pair<std::int64_t, std::size_t>> unix_date(std::string_view s, const std::vector<Field>& f,
                                                              std::size_t i, std::time_t now) {
    auto text = [&](std::size_t k) { return s.substr(f[k].begin, f[k].end - f[k].begin); };
    // Every form needs at least two fields from `i` on, and the forms with a month name need the
    // third that is checked further down. Without these checks `text` would index past the vector.
    if (i + 1 >= f.size()) return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    // ISO: YYYY-MM-DD HH:MM
    if (std::string_view d = text(i); d.size() == 10 && d[4] == '-' && d[7] == '-') {
        auto y = small_number(d.substr(0, 4), 4, 4);
        auto mo = small_number(d.substr(5, 2), 2, 2);
        auto dd = small_number(d.substr(8, 2), 2, 2);
        if (!y || !mo || !dd || !clock_time(text(i + 1), hour, minute, second)) return std::nullopt;
        auto t = utc_seconds(*y, *mo - 1, *dd, hour, minute, second);
        if (!t) return std::nullopt;
        return std::pair{*t, i + 1};
    }
    if (i + 2 >= f.size()) return std::nullopt;
    auto month = month_of(text(i));
    if (!month) return std::nullopt;
    auto day = number_with_unit(text(i + 1), 1, 2, {"\xE6\x97\xA5", "\xEC\x9D\xBC"});
    if (!day) return std::nullopt;
    std::string_view when = text(i + 2);
    std::optional<std::int64_t> t;
    if (clock_time(when, hour, minute, second)) {
        const int year = year_of(now);
        t = utc_seconds(year, *month, *day, hour, minute, second);
        // A date with a clock time has no year, so this year is tried first. If that lies more
        // than 180 days (15,552,000 seconds) ahead, the year before is meant: on 10 January 2024,
        // "Dec 20 10:30" would be 345 days away and is read as December 2023.
        if (t && *t > static_cast<std::int64_t>(now) + 15552000) t = utc_seconds(year - 1, *month, *day, hour, minute, second);
    } else if (auto year = number_with_unit(when, 4, 4, {"\xE5\xB9\xB4", "\xEB\x85\x84"})) {
        // A date with a year comes without a clock time and is set to midnight.
        t = utc_seconds(*year, *month, *day, 0, 0, 0);
    }
    if (!t) return std::nullopt;
    return std::pair{*t, i + 2};
}

bool permission_char(char c) {
    return c == '-' || c == 'r' || c == 'w' || c == 'x' || c == 's' || c == 'S' || c == 't' || c == 'T' ||
           c == 'l' || c == 'L';
}

// "-rw-r--r--   1 owner group  12 Mar  5  2019 name" and its forms: an
// access-list, attribute or security-context mark after the permissions,
// no link count or no group, owners and groups with spaces, device, socket
// and pipe types, and the dates of unix_date. The name is what follows the
// date and one space, its own leading spaces kept.
std::optional<ParsedLine> parse_unix(std::string_view line, std::time_t now) {
    // One type character, nine permissions and one separator make 11, so line[10] below exists.
    if (line.size() < 11) return std::nullopt;
    const char t = line[0];
    if (std::string_view("-dlbcsp").find(t) == std::string_view::npos) return std::nullopt;
    for (std::size_t k = 1; k <= 9; ++k)
        if (!permission_char(line[k])) return std::nullopt;
    std::size_t at = 10;
    // The optional mark moves the separator to index 11, which a line of 11 characters does not
    // have. The size is therefore tested again before the next access.
    if (line[at] == '+' || line[at] == '@' || line[at] == '.') ++at;
    if (at >= line.size() || !is_space(line[at])) return std::nullopt;
    const bool device = t == 'b' || t == 'c';
    const auto f = fields_of(line, at, kMaxUnixFields);
    auto text = [&](std::size_t k) { return line.substr(f[k].begin, f[k].end - f[k].begin); };
    // The size is the first number after at least one other field (the link
    // count or the owner) that a date follows.
    for (std::size_t k = 1; k + 1 < f.size(); ++k) {
        std::optional<std::uint64_t> size;
        std::size_t date_at = k + 1;
        std::string_view sz = text(k);
        if (device) {
            // "8,   1" or "8,1": major and minor numbers, no size.
            auto comma = sz.find(',');
            if (comma != std::string_view::npos && comma > 0 && all_digits(sz.substr(0, comma))) {
                // In "8,   1" the minor number is a field of its own, so the date starts one field
                // later than usual. In "8,1" both share a field and the date follows directly.
                if (comma + 1 == sz.size()) {
                    if (k + 1 < f.size() && all_digits(text(k + 1))) {
                        size = 0;
                        date_at = k + 2;
                    }
                } else if (all_digits(sz.substr(comma + 1))) {
                    size = 0;
                }
            } else if (all_digits(sz)) {
                size = 0;
            }
        } else {
            size = decimal(sz);
        }
        if (!size) continue;
        auto date = unix_date(line, f, date_at, now);
        // Not a failure of the line: the number may be a numeric owner or group. With "1 owner 100
        // 12 Mar 5 2019 name", 100 is tried first, but "12" is no month, so the search moves on to
        // 12 as the size.
        if (!date) continue;
        const std::size_t end = f[date->second].end;
        // `end` is the separator behind the date. With nothing after it there is no name, and
        // trying later fields could only mistake parts of the line for a size.
        if (end + 1 >= line.size()) return std::nullopt;
        std::string_view name = line.substr(end + 1);
        ParsedLine out;
        // Devices, pipes and sockets are listed as files.
        out.type = t == 'd' ? FtpEntryType::Directory : t == 'l' ? FtpEntryType::Symlink : FtpEntryType::File;
        out.size = *size;
        out.mtime = clamp_epoch(date->first);
        if (out.type == FtpEntryType::Symlink) {
            // The entry is the link and not its target: "lib -> /usr/lib" gives "lib". The cut is
            // made at the first arrow.
            if (auto arrow = name.find(" -> "); arrow != std::string_view::npos) name = name.substr(0, arrow);
        }
        if (name.empty()) return std::nullopt;
        out.name = std::string(name);
        return out;
    }
    return std::nullopt;
}

// "01-05-24  10:30AM  <DIR>  name", with a size "1,234,567", a four-digit
// year "01-05-2024" or a 24-hour clock "22:30".
std::optional<ParsedLine> parse_dos(std::string_view line) {
    // Four fields are enough: the date, the clock, an AM or PM that may stand apart, and the size
    // or <DIR>. The name is not split, since it may hold spaces.
    const auto f = fields_of(line, 0, 4);
    if (f.size() < 3) return std::nullopt;
    auto text = [&](std::size_t k) { return line.substr(f[k].begin, f[k].end - f[k].begin); };
    std::string_view date = text(0);
    if (date.size() != 8 && date.size() != 10) return std::nullopt;
    if (date[2] != '-' || date[5] != '-') return std::nullopt;
    auto mm = small_number(date.substr(0, 2), 2, 2);
    auto dd = small_number(date.substr(3, 2), 2, 2);
    auto yy = small_number(date.substr(6), date.size() - 6, date.size() - 6);
    if (!mm || !dd || !yy) return std::nullopt;
    // Two-digit years below 70 belong to this century: 24 gives 2024, 69 gives 2069, 70 gives 1970
    // and 99 gives 1999.
    int year = date.size() == 10 ? *yy : (*yy < 70 ? 2000 + *yy : 1900 + *yy);

    // hh:mm, then AM/PM joined, after a space, or none (24-hour clock).
    std::size_t next = 2;
    std::string_view clock = text(1);
    std::string_view ampm;
    if (clock.size() == 7 && (clock.ends_with("AM") || clock.ends_with("PM"))) {
        ampm = clock.substr(5);
        clock = clock.substr(0, 5);
    } else if (text(2) == "AM" || text(2) == "PM") {
        ampm = text(2);
        next = 3;
    }
    if (clock.size() != 5 || clock[2] != ':') return std::nullopt;
    auto hh = small_number(clock.substr(0, 2), 2, 2);
    auto mi = small_number(clock.substr(3, 2), 2, 2);
    if (!hh || !mi) return std::nullopt;
    int hour = *hh;
    if (!ampm.empty()) {
        if (*hh < 1 || *hh > 12) return std::nullopt;
        // On a 12-hour clock 12 stands for zero, so the remainder comes first: 12 AM gives 0, 12
        // PM gives 12 and 1 PM gives 13. A 24-hour time skips this and has its range checked by
        // utc_seconds.
        hour = *hh % 12 + (ampm == "PM" ? 12 : 0);
    }
    // With AM or PM as the third of only three fields, there is no size field to read.
    if (next >= f.size()) return std::nullopt;
    std::string_view sizefield = text(next);
    bool dir = false;
    std::uint64_t size = 0;
    if (sizefield == "<DIR>") {
        dir = true;
    } else {
        std::string digits;
        for (char c : sizefield) {
            // "1,234,567" is read as 1234567. A field of nothing but commas leaves no digits,
            // which decimal refuses.
            if (c == ',') continue;
            if (!is_digit(c)) return std::nullopt;
            digits += c;
        }
        auto v = decimal(digits);
        if (!v) return std::nullopt;
        size = *v;
    }
    // Here all white space before the name is skipped, unlike in parse_unix, so a DOS name cannot
    // keep leading spaces.
    std::size_t at = f[next].end;
    while (at < line.size() && is_space(line[at])) ++at;
    if (at >= line.size()) return std::nullopt;
    auto time = utc_seconds(year, *mm - 1, *dd, hour, *mi, 0);
    if (!time) return std::nullopt;
    ParsedLine out;
    out.type = dir ? FtpEntryType::Directory : FtpEntryType::File;
    out.size = size;
    out.mtime = clamp_epoch(*time);
    out.name = std::string(line.substr(at));
    return out;
}

bool summary_line(std::string_view line) {
    // "total 12" (or "total 1.2M"): the block count some servers send first.
    if (!line.starts_with("total") || line.size() < 7 || !is_space(line[5])) return false;
    auto f = fields_of(line, 5, 2);
    // Exactly one field may follow. A longer line such as "total 12 files" is not taken for a
    // summary.
    return f.size() == 1;
}

LineRead entry(ParsedLine p) { return LineRead{LineKind::Entry, std::move(p)}; }
constexpr LineRead kIgnored{LineKind::Ignored, {}};
constexpr LineRead kUnreadable{LineKind::Unreadable, {}};

}  // namespace

// "type=file;size=12;modify=20240105120000; name": the facts stand before the
// first space, the name after it (and may hold ';' and spaces of its own).
LineRead read_fact_line(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return kUnreadable;
    std::string_view facts = line.substr(0, space);
    // An earlier check has refused a space at index 0, so `facts` is not empty and back() is
    // valid.
    if (facts.back() != ';') return kUnreadable;
    std::string_view name = line.substr(space + 1);
    if (name.empty()) return kUnreadable;
    ParsedLine out;
    std::size_t start = 0;
    while (start < facts.size()) {
        // Always finds a semicolon, because `facts` ends in one and `start` lies before its end.
        // An empty piece, as in ";;", has no '=' and makes the line unreadable.
        auto semi = facts.find(';', start);
        std::string_view piece = facts.substr(start, semi - start);
        start = semi + 1;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos || eq == 0) return kUnreadable;
        std::string key = lower(piece.substr(0, eq));
        std::string_view value = piece.substr(eq + 1);
        if (key == "type") {
            std::string v = lower(value);
            // These stand for the listed folder itself and its parent, which are no entries of it.
            // The line is dropped at once, without a look at the facts that follow.
            if (v == "cdir" || v == "pdir") return kIgnored;
            if (v == "dir") out.type = FtpEntryType::Directory;
            else if (v == "file") out.type = FtpEntryType::File;
            else if (v == "link" || v.starts_with("os.unix=slink") || v.starts_with("os.unix=symlink"))
                out.type = FtpEntryType::Symlink;
            else if (v.starts_with("os.unix="))
                out.type = FtpEntryType::File;  // devices, pipes and sockets
            else
                return kUnreadable;
        } else if (key == "size") {
            auto v = decimal(value);
            if (!v) return kUnreadable;
            out.size = *v;
        } else if (key == "modify") {
            // A fraction of a second is cut off: "20240105120000.123" is read as "20240105120000".
            std::string_view digits = value.substr(0, value.find('.'));
            if (digits.size() != 14 || !all_digits(digits)) return kUnreadable;
            // Reading through the optional is allowed only because the line above has proved 14
            // digits, so each slice holds exactly `n` of them.
            auto num = [&](std::size_t at, std::size_t n) { return *small_number(digits.substr(at, n), n, n); };
            auto time = utc_seconds(num(0, 4), num(4, 2) - 1, num(6, 2), num(8, 2), num(10, 2), num(12, 2));
            if (!time) return kUnreadable;
            out.mtime = clamp_epoch(*time);
        } else if (key == "unix.mode") {
            if (value.size() != 3 && value.size() != 4) return kUnreadable;
        }
    }
    out.name = std::string(name);
    return entry(std::move(out));
}

std::string lossy_utf8(std::string_view bytes) {
    if (base::is_valid_utf8(bytes)) return std::string(bytes);
    return base::display_lossy(bytes);
}

// The summary test has to come before the facts. "total 12" has no semicolon before its space, so
// read_fact_line would count it as unreadable.
LineRead read_list_line(std::string_view line, std::time_t now) {
    if (auto u = parse_unix(line, now)) return entry(std::move(*u));
    if (auto d = parse_dos(line)) return entry(std::move(*d));
    if (summary_line(line)) return kIgnored;
    return read_fact_line(line);
}

ParsedListing parse_listing(std::string_view data, std::time_t now) {
    ParsedListing out;
    std::size_t start = 0;
    while (start < data.size()) {
        auto nl = data.find('\n', start);
        std::string_view raw = data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? data.size() : nl + 1;
        // Takes away one carriage return, the rest of a CR LF line end. Blank lines are then
        // skipped without being counted as unreadable.
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        if (raw.empty()) continue;
        std::string text = lossy_utf8(raw);
        LineRead r = read_list_line(text, now);
        if (r.kind == LineKind::Entry) {
            out.lines.push_back(std::move(r.entry));
        } else if (r.kind == LineKind::Unreadable) {
            ++out.unreadable;
            // `text` can be moved away because the line has been read by now, and an unreadable
            // result holds nothing from it.
            if (out.unreadable_texts.size() < kKeptUnreadableTexts) out.unreadable_texts.push_back(std::move(text));
        }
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
    // parse_unix checks the permission letters but does not store them, so the mode is a fixed
    // one: 0755 for directories, 0644 for files and symbolic links.
    e.mode = e.is_dir ? 0755 : 0644;
    return e;
}

}  // namespace zorvik::ftpvane
