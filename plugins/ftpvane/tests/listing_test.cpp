// Reading "LIST" lines and the connection arguments.
#include <gtest/gtest.h>

#include "ftp_listing.hpp"
#include "ftp_plugin.hpp"

namespace zorvik::ftpvane {
namespace {

// 2026-01-01 12:00:00 UTC.
constexpr std::time_t kNewYear = 1767268800;

// Each row pairs one raw line with the exact result expected, so a change to one form shows at
// once when it makes another form claim or refuse a line.
TEST(FtpListing, LineForms) {
    using T = FtpEntryType;
    // A date with a day but no clock time counts as midnight UTC, so many rows of different forms
    // share this one value.
    constexpr std::uint64_t k2019 = 1551744000;  // 2019-03-05 00:00 UTC
    // Builds an expected entry. An mtime of 0 is what a line without a date gives, and also a date
    // before 1970: the 1960 row expects 0, since the field is unsigned.
    auto file = [](const char* name, std::uint64_t size, std::uint64_t mtime, T type = T::File) {
        return LineRead{LineKind::Entry, ParsedLine{type, name, size, mtime}};
    };
    // Ignored and unreadable are kept apart because only unreadable lines are counted and
    // reported; a normal summary line must not raise that count.
    const LineRead ignored{LineKind::Ignored, {}};
    const LineRead unreadable{LineKind::Unreadable, {}};
    struct Case {
        const char* line;
        LineRead read;
    };
    // With the clock at 2026-01-01 12:00, Dec 31 of 2026 would be 364 days ahead, more than 180,
    // so 2025 is taken; Jan 2 10:00 is 22 hours ahead and stays in 2026. In the Unix form one
    // space ends the date and further ones belong to the name, so three spaces before "leading"
    // leave two. In the MS-DOS form year 99 is 1999 and 24 is 2024, 12:00 AM is hour 0, 10:30PM is
    // 22:30, and 13:30PM is refused.
    const Case cases[] = {
        {"drwxr-xr-x   2 ftp ftp     4096 Mar  5  2019 docs", file("docs", 4096, k2019, T::Directory)},
        {"-rw-r--r--   1 ftp ftp       12 Mar  5  2019 a.txt", file("a.txt", 12, k2019)},
        {"-rw-r--r--   1 ftp ftp       12 Mar  5  2019 name with  spaces", file("name with  spaces", 12, k2019)},
        {"-rw-r--r--   1 ftp ftp       12 Mar  5  2019   leading", file("  leading", 12, k2019)},
        {"lrwxrwxrwx   1 ftp ftp        7 Mar  5  2019 current -> release", file("current", 7, k2019, T::Symlink)},
        // No year: the current one, or the one before when that lies more than 180 days ahead.
        {"-rw-r--r--   1 u g 1 Dec 31 23:59 late", file("late", 1, 1767225540)},
        {"-rw-r--r--   1 u g 1 Jan  2 10:00 soon", file("soon", 1, 1767348000)},
        {"-rw-r--r--   1 u g 1 Jan  1  1960 old", file("old", 1, 0)},
        // Marks after the permissions: access list, extended attributes, security context.
        {"-rw-r--r--+  1 u g 1 Mar  5  2019 acl", file("acl", 1, k2019)},
        {"-rw-r--r--@  1 u staff 1 Mar  5  2019 xattr", file("xattr", 1, k2019)},
        {"drwxr-xr-x.  2 u g 6 Mar  5  2019 selinux", file("selinux", 6, k2019, T::Directory)},
        // No group, no link count, owners and groups with spaces.
        {"-rw-r--r--   1 owner      42 Mar  5  2019 nogroup", file("nogroup", 42, k2019)},
        {"-rw-r--r-- owner group 42 Mar  5  2019 nolinks", file("nolinks", 42, k2019)},
        {"-rw-r--r--   1 John Smith Domain Users 42 Mar  5  2019 spaced", file("spaced", 42, k2019)},
        {"-rw-r--r--   1 1000 1000 42 Mar  5  2019 numeric", file("numeric", 42, k2019)},
        // Devices, sockets and pipes list as files.
        {"brw-rw----   1 root disk   8,   0 Mar  5  2019 sda", file("sda", 0, k2019)},
        {"crw-rw-rw-   1 root root 1, 3 Mar  5  2019 null", file("null", 0, k2019)},
        {"crw-rw-rw-   1 root root 1,3 Mar  5  2019 zero", file("zero", 0, k2019)},
        {"srwxrwxrwx   1 u g 0 Mar  5  2019 sock", file("sock", 0, k2019)},
        {"prw-r--r--   1 u g 0 Mar  5  2019 fifo", file("fifo", 0, k2019)},
        // Other dates: Sept, ISO, CJK months.
        {"-rw-r--r--   1 u g 1 Sept  5  2019 sept", file("sept", 1, 1567641600)},
        {"-rw-r--r--   1 u g 1 2019-03-05 10:30 iso", file("iso", 1, 1551781800)},
        {"-rw-r--r--   1 u g 1 3\xE6\x9C\x88  5  2019 cjk", file("cjk", 1, k2019)},
        {"-rw-r--r--   1 u g 1  3\xE6\x9C\x88 5\xE6\x97\xA5 10:30 cjk-day", file("cjk-day", 1, 1772706600)},
        {"-rw-r--r--   1 u g 1 3\xEC\x9B\x94 5\xEC\x9D\xBC 2019\xEB\x85\x84 korean", file("korean", 1, k2019)},
        // MS-DOS and IIS: two- or four-digit years, 12- or 24-hour clocks.
        {"01-05-24  10:30AM       <DIR>          Program Files", file("Program Files", 0, 1704450600, T::Directory)},
        {"01-05-24  10:30PM            1,234,567 setup.exe", file("setup.exe", 1234567, 1704493800)},
        {"01-05-99  12:00 AM                  10 y2k.txt", file("y2k.txt", 10, 915494400)},
        {"01-05-2024  10:30AM       <DIR>          four", file("four", 0, 1704450600, T::Directory)},
        {"01-05-24  22:30                 12 clock24", file("clock24", 12, 1704493800)},
        {"01-05-2024  22:30       <DIR>          both", file("both", 0, 1704493800, T::Directory)},
        // Fact lines.
        {"type=dir;size=0;modify=20240105120000; logs", file("logs", 0, 1704456000, T::Directory)},
        {"Type=File;Size=5;UNIX.mode=0644; a;b c.txt", file("a;b c.txt", 5, 0)},
        {"type=link;modify=20240105120000.123; cur", file("cur", 0, 1704456000, T::Symlink)},
        {"type=OS.unix=chr-1/3; null", file("null", 0, 0)},
        {"type=OS.unix=slink:/etc; etc", file("etc", 0, 0, T::Symlink)},
        // No entry by design: the block count, the folder itself and its parent.
        {"total 12", ignored},
        {"type=cdir;modify=20240105120000; /pub", ignored},
        {"type=pdir;modify=20240105120000; ..", ignored},
        // No form reads these.
        {"220 welcome banner", unreadable},
        {"Type=dir;Size; missing", unreadable},
        {"Type=dir;=size; missing", unreadable},
        {"type=device;size=0; dev", unreadable},
        {"type=file;size=x; bad", unreadable},
        {"type=file;unix.mode=12345; bad", unreadable},
        {"-rw-r--r--   1 u g 1 Foo  5  2019 badmonth", unreadable},
        {"-rw-r--r--   1 u g 1 Feb 30  2019 badday", unreadable},
        {"-rw-r--r--   1 u g 1 Mar  5  2019 ", unreadable},
        {"13-05-24  10:30AM            12 badmonth.txt", unreadable},
        {"01-05-24  13:30PM            12 badclock.txt", unreadable},
    };
    for (const auto& c : cases) {
        // Adds the raw line to a failure's message; without it every row would fail at the same
        // place with nothing to tell them apart.
        SCOPED_TRACE(c.line);
        // The time is passed in, not read from the clock, so the rows without a year give the same
        // result on whatever day the test runs.
        EXPECT_EQ(read_list_line(c.line, kNewYear), c.read);
    }
}

TEST(FtpListing, LinesAndEntries) {
    // Seven pieces: a summary, three entries, an empty line and two lines of plain text. Both CRLF
    // and bare LF end a line, and the last piece has no line end at all, yet must still be read.
    const std::string data =
        "total 2\r\ndrwxr-xr-x 2 u g 4096 Mar  5  2019 docs\r\n\r\n-rw-r--r-- 1 u g 12 Mar  5  2019 a.txt\n"
        "what is this\r\n-rw-r--r-- 1 u g 3 Mar  5  2019 caf\xe9\nnor this";
    auto listing = parse_listing(data, kNewYear);
    // Three entries remain: the empty line and the summary vanish, and an unreadable line does not
    // stop the ones after it from being read.
    ASSERT_EQ(listing.lines.size(), 3u);
    auto docs = ftp_list_entry(listing.lines[0]);
    EXPECT_TRUE(docs.is_dir);
    // The mode comes from the nine permission letters alone: rwxr-xr-x gives 7, 5, 5, and the
    // leading d shows up in is_dir.
    EXPECT_EQ(docs.mode, 0755u);
    auto a = ftp_list_entry(listing.lines[1]);
    EXPECT_EQ(a.size, 12u);
    EXPECT_EQ(a.mode, 0644u);
    EXPECT_EQ(a.mtime, std::optional<std::uint64_t>(1551744000));
    // The byte E9 followed by a line end is not valid UTF-8, so it becomes U+FFFD, whose three
    // bytes are EF BF BD; the entry is kept, not dropped.
    EXPECT_EQ(listing.lines[2].name, "caf\xEF\xBF\xBD");
    // The summary line is no entry and no fault; the two others are counted.
    EXPECT_EQ(listing.unreadable, 2u);
    // The texts keep the order of the listing and carry no line end.
    EXPECT_EQ(listing.unreadable_texts, (std::vector<std::string>{"what is this", "nor this"}));
}

}  // namespace
}  // namespace zorvik::ftpvane
