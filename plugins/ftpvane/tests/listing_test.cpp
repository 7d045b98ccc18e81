// Reading "LIST" lines and the connection arguments.
#include <gtest/gtest.h>

#include "ftp_listing.hpp"
#include "ftp_plugin.hpp"

namespace zorvik::ftpvane {
namespace {

// 2026-01-01 12:00:00 UTC.
constexpr std::time_t kNewYear = 1767268800;

TEST(FtpListing, LineForms) {
    using T = FtpEntryType;
    struct Case {
        const char* line;
        std::optional<ParsedLine> parsed;
    };
    const Case cases[] = {
        {"drwxr-xr-x   2 ftp ftp     4096 Mar  5  2019 docs", ParsedLine{T::Directory, "docs", 4096, 1551744000}},
        {"-rw-r--r--   1 ftp ftp       12 Mar  5  2019 a.txt", ParsedLine{T::File, "a.txt", 12, 1551744000}},
        {"-rw-r--r--   1 ftp ftp       12 Mar  5  2019 name with  spaces", ParsedLine{T::File, "name with  spaces", 12, 1551744000}},
        {"lrwxrwxrwx   1 ftp ftp        7 Mar  5  2019 current -> release", ParsedLine{T::Symlink, "current", 7, 1551744000}},
        // No year: the current one, or the one before when that lies more than 180 days ahead.
        {"-rw-r--r--   1 u g 1 Dec 31 23:59 late", ParsedLine{T::File, "late", 1, 1767225540}},
        {"-rw-r--r--   1 u g 1 Jan  2 10:00 soon", ParsedLine{T::File, "soon", 1, 1767348000}},
        {"-rw-r--r--   1 u g 1 Jan  1  1960 old", ParsedLine{T::File, "old", 1, 0}},
        {"01-05-24  10:30AM       <DIR>          Program Files", ParsedLine{T::Directory, "Program Files", 0, 1704450600}},
        {"01-05-24  10:30PM            1,234,567 setup.exe", ParsedLine{T::File, "setup.exe", 1234567, 1704493800}},
        {"01-05-99  12:00 AM                  10 y2k.txt", ParsedLine{T::File, "y2k.txt", 10, 915494400}},
        {"type=dir;size=0;modify=20240105120000; logs", ParsedLine{T::Directory, "logs", 0, 1704456000}},
        {"Type=File;Size=5;UNIX.mode=0644; a;b c.txt", ParsedLine{T::File, "a;b c.txt", 5, 0}},
        {"type=link;modify=20240105120000.123; cur", ParsedLine{T::Symlink, "cur", 0, 1704456000}},
        // Skipped: no known form, a type of another value, facts that do not read.
        {"total 12", std::nullopt},
        {"220 welcome banner", std::nullopt},
        {"crw-rw-rw-   1 root root 1, 3 Mar  5  2019 null", std::nullopt},
        {"-rw-r--r--+  1 u g 1 Mar  5  2019 acl", std::nullopt},
        {"type=OS.unix=chr-1/3; null", std::nullopt},
        {"type=device;size=0; dev", std::nullopt},
        {"type=file;size=x; bad", std::nullopt},
        {"type=file;unix.mode=12345; bad", std::nullopt},
        {"-rw-r--r--   1 u g 1 Foo  5  2019 badmonth", std::nullopt},
        {"-rw-r--r--   1 u g 1 Feb 30  2019 badday", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = parse_list_line(c.line, kNewYear);
        EXPECT_EQ(got, c.parsed);
    }
}

TEST(FtpListing, LinesAndEntries) {
    const std::string data =
        "total 2\r\ndrwxr-xr-x 2 u g 4096 Mar  5  2019 docs\r\n\r\n-rw-r--r-- 1 u g 12 Mar  5  2019 a.txt\n"
        "-rw-r--r-- 1 u g 3 Mar  5  2019 caf\xe9";
    auto lines = parse_listing(data, kNewYear);
    ASSERT_EQ(lines.size(), 3u);
    auto docs = ftp_list_entry(lines[0]);
    EXPECT_TRUE(docs.is_dir);
    EXPECT_EQ(docs.mode, 0755u);
    auto a = ftp_list_entry(lines[1]);
    EXPECT_EQ(a.size, 12u);
    EXPECT_EQ(a.mode, 0644u);
    EXPECT_EQ(a.mtime, std::optional<std::uint64_t>(1551744000));
    EXPECT_EQ(lines[2].name, "caf\xEF\xBF\xBD");
}

TEST(FtpArgs, PortAndDefaults) {
    struct Case {
        const char* text;
        std::uint16_t port;
    };
    for (const Case& c : {Case{"+2121", 2121}, Case{"2121 ", 21}, Case{"-21", 21}, Case{"70000", 21}, Case{"", 21},
                          Case{"65535", 65535}, Case{"0021", 21}, Case{"x", 21}}) {
        EXPECT_EQ(parse_port(c.text), c.port) << c.text;
    }
    auto host_only = parse_connection_args({"example.org"});
    EXPECT_EQ(host_only.port, 21);
    EXPECT_EQ(host_only.user, "anonymous");
    EXPECT_EQ(host_only.password, "");
    auto empty_user = parse_connection_args({"h", "21", ""});
    EXPECT_EQ(empty_user.user, "");
}

}  // namespace
}  // namespace zorvik::ftpvane
