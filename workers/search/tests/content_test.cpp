#include "content.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zorvik/test_support/test_support.hpp"

using namespace zorvik::search;
using zorvik::test_support::TempFolder;

namespace {

ContentQuery literal(std::string q, bool cs = false, bool ww = false, bool neg = false) {
    return {std::move(q), SearchMode::Literal, cs, ww, neg};
}
ContentQuery regex(std::string q, bool cs = false, bool ww = false, bool neg = false) {
    return {std::move(q), SearchMode::Regex, cs, ww, neg};
}
ContentQuery hex(std::string q, bool neg = false) { return {std::move(q), SearchMode::Hex, false, false, neg}; }

ScanOutcome scan(const ContentQuery& q, const std::string& contents) {
    TempFolder dir;
    auto path = dir.write("f", contents);
    auto m = ContentMatcher::compile(q);
    EXPECT_TRUE(m) << m.error();
    return m->scan_file(path);
}

constexpr auto Hit = ScanOutcome::Hit;
constexpr auto NoHit = ScanOutcome::NoHit;

TEST(Content, CompileErrors) {
    struct Case {
        ContentQuery q;
        const char* msg;
    };
    const Case cases[] = {
        {literal(""), "literal query is empty"},
        {regex(""), "regex query is empty"},
        {hex("abc"), "hex query must be an even-length [0-9a-fA-F] sequence"},
        {hex("0x41"), "hex query must be an even-length [0-9a-fA-F] sequence"},
    };
    for (const auto& c : cases) {
        auto m = ContentMatcher::compile(c.q);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), c.msg);
    }
    // Syntax errors, and what a linear-time engine does not do: back
    // references, lookaround, huge counted repetitions, deep nesting.
    const std::string refused[] = {"a(b", "(a)\\1", "a(?!b)", "(?<=a)b", "a{2000}",
                                   std::string(251, '(') + "a" + std::string(251, ')')};
    for (const std::string& bad : refused) {
        for (bool whole_word : {false, true}) {
            auto m = ContentMatcher::compile(regex(bad, false, whole_word));
            ASSERT_FALSE(m) << bad;
            EXPECT_EQ(m.error().rfind("invalid regex: ", 0), 0u) << m.error();
        }
    }
    EXPECT_TRUE(ContentMatcher::compile(regex(std::string(250, '(') + "a" + std::string(250, ')'))));
    // The fault is told in the user's text, also for whole words.
    EXPECT_EQ(ContentMatcher::compile(regex("a(b", false, true)).error(), "invalid regex: missing ): a(b");
    EXPECT_TRUE(ContentMatcher::compile(literal(" ")));  // spaces are a query
}

TEST(Content, LiteralTable) {
    struct Case {
        ContentQuery q;
        std::string text;
        ScanOutcome want;
    };
    const Case cases[] = {
        {literal("hello"), "say HELLO\n", Hit},
        {literal("hello", true), "say HELLO\n", NoHit},
        {literal("needle"), "0123456789abcdefghijklmnop @[`{ NEEDLE\n", Hit},  // folded 16 bytes at a time
        {literal("@[`{"), "0123456789abcdefghijklmnop `{@[ NEEDLE\n", NoHit},  // only A-Z fold
        {literal("@[`{"), "0123456789abcdefghijklmnop @[`{ NEEDLE\n", Hit},
        {literal("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89\n", NoHit},  // only A-Z fold
        {literal("\xC3\xA9t\xC3\xA9"), "\xC3\xA9T\xC3\xA9\n", Hit},
        {literal("cat", false, true), "a cat.\n", Hit},
        {literal("cat", false, true), "cat", Hit},
        {literal("cat", false, true), "concatenate\n", NoHit},
        {literal("cat", false, true), "cat_food\n", NoHit},
        {literal("cat", false, true), "concat cat\n", Hit},
        {literal("cat", false, true), "x\xC3\xA9" "cat\xC3\xA9\n", Hit},  // bytes >= 128 are not word bytes
        {literal("aa", false, true), "aaa aa\n", Hit},                     // overlapping tries
        {literal("aa", false, true), "aaa\n", NoHit},
        {literal("cat", false, true), "xx\ncat\nyy", Hit},  // line ends are not word bytes
        {literal("b\nc"), "ab\ncd\n", NoHit},               // no line holds a line feed inside
        {literal("b\n"), "ab\ncd\n", Hit},
        {literal("b\n", false, true), "ab\ncd\n", NoHit},   // "a" touches the start
        {literal(" b\n", false, true), ": b\ncd\n", Hit},  // "c" is on the next line
        {literal("zzz", false, false, true), "abc\n", Hit},
        {literal("abc", false, false, true), "abc\n", NoHit},
        {literal("abc", false, false, true), "", Hit},
        {literal("abc"), "", NoHit},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan(c.q, c.text), c.want) << c.q.query << " in " << c.text;
    }
}

TEST(Content, RegexTable) {
    struct Case {
        ContentQuery q;
        std::string text;
        ScanOutcome want;
    };
    const Case cases[] = {
        {regex("foo$"), "bar\nfoo", Hit},
        {regex("foo$"), "foo\nbar\n", NoHit},
        {regex("foo$"), "foo\n", NoHit},
        {regex("^foo"), "xx\nfoo\n", Hit},
        {regex("a.b"), "a\nb\n", NoHit},
        {regex("a\\sb"), "a\nb\n", NoHit},  // one line at a time
        {regex("cat", false, true), "a cat.\n", Hit},
        {regex("cat", false, true), "concatenate\n", NoHit},
        {regex("HELLO"), "hello\n", Hit},
        {regex("HELLO", true), "hello\n", NoHit},
        {regex("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89\n", Hit},  // Unicode folding
        {regex("k"), "\xE2\x84\xAA\n", Hit},                       // KELVIN SIGN folds to k
        {regex("(?-i)k"), "K\n", NoHit},
        {regex("x.y"), "x\xFFy\n", NoHit},  // "." is a character, not a stray byte
        {regex("(?-u)x.y"), "x\xFFy\n", Hit},
        {regex("(?-u)k"), "\xE2\x84\xAA\n", NoHit},  // ASCII folding only
        {regex("parse_\\w+"), "bad \xFF\xFE\nfn parse_value()\n", Hit},
        {regex("zzz", false, false, true), "abc\n", Hit},
        {regex("abc", false, false, true), "", Hit},
        // Expressions run over many lines at once still decide line by line.
        {regex("[A-Z]{2}[0-9]{3}"), "ab\ncd\nxx QZ123 yy\n", Hit},
        {regex("[A-Z]{2}[0-9]{3}", true), "ab\ncd\nxx qz123 yy\n", NoHit},
        {regex("\\n\\n"), "a\n\nb\n", NoHit},
        {regex("x\\n"), "a\nbx\nc", Hit},
        {regex("[^a]+z"), "b\nz\n", NoHit},
        {regex("[^a]+z"), "b\nxz\n", Hit},
        {regex("b[^a]*c"), "b\nc\n", NoHit},
        {regex("^\\s*$"), "a\n  ", Hit},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan(c.q, c.text), c.want) << c.q.query << " in " << c.text;
    }
}

// Expressions that take exponential time in a backtracking engine are
// decided in linear time, and a line is never taken as not matching because
// matching it was hard.
TEST(Content, RegexHostileToBacktracking) {
    const std::string as(6000, 'a');
    std::string words;
    while (words.size() < 6000) words += "word ";
    struct Case {
        ContentQuery q;
        std::string text;
        ScanOutcome want;
    };
    const Case cases[] = {
        {regex("(a+)+$"), as + "\n", NoHit},
        {regex("(a+)+$"), as, Hit},
        {regex("(a+)+$|x"), as + "!x\n", Hit},
        {regex("(a+)+$|x", false, false, true), as + "!x\n", NoHit},
        {regex("(a+)+$|x", false, true), as + "!x\n", Hit},
        {regex("^(\\w+\\s?)*$"), words + "!", NoHit},
        {regex("^(\\w+\\s?)*$"), words, Hit},
        {regex("(x+x+)+y"), std::string(6000, 'x') + "\n" + std::string(6000, 'x') + "y\n", Hit},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan(c.q, c.text), c.want) << c.q.query;
    }
}

TEST(Content, RequiredLiteralsAreSafe) {
    struct Case {
        const char* pattern;
        bool caseless;
        const char* lit;
    };
    const Case cases[] = {
        {"fn\\s+parse_\\w+", false, "parse_"},
        {"abc?d", false, "ab"},
        {"abc+d", false, "abc"},
        {"abc{2}d", false, "ab"},
        {"a|bcd", false, ""},
        {"(?i)abc", false, ""},
        {"x(y|z)zz\\.txt", false, "zz.txt"},
        {"[[:alpha:]]]xy", false, "]xy"},
        {"ask", true, "a"},  // "s" and "k" have non-ASCII case variants
        {"\\Qa.b\\E", false, ""},
        {"\\x41BC", false, "BC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(required_literal(c.pattern, c.caseless, true), c.lit) << c.pattern;
    }
    // The prefilter never hides a caseless match through a Unicode variant.
    EXPECT_EQ(scan(regex("task"), "TA\xC5\xBF" "K\n"), Hit);  // long s
    // Byte mode folds the Latin-1 letters, which the prefilter leaves alone.
    EXPECT_EQ(required_literal("ab\xC3\xA9z", true, false), "ab");
    EXPECT_EQ(required_literal("ab\xC3\xA9z", false, false), "ab\xC3\xA9z");
}

TEST(Content, NonTextAndSizeRules) {
    std::string zero_early = "hello\n" + std::string(100, 'a');
    zero_early[50] = '\0';
    EXPECT_EQ(scan(literal("hello"), zero_early), ScanOutcome::NonText);
    EXPECT_EQ(scan(literal("zzz", false, false, true), zero_early), ScanOutcome::NonText);
    EXPECT_EQ(scan(regex("hello"), zero_early), ScanOutcome::NonText);
    EXPECT_EQ(scan(hex("68656c6c6f"), zero_early), Hit);

    std::string zero_late = std::string(8192, 'a') + '\0' + "\nhello\n";
    EXPECT_EQ(scan(literal("hello"), zero_late), Hit);
    std::string zero_8191 = std::string(8191, 'a') + '\0' + "\nhello\n";
    EXPECT_EQ(scan(literal("hello"), zero_8191), ScanOutcome::NonText);
}

TEST(Content, SixtyFourMebibyteRule) {
    TempFolder dir;
    std::string line(1023, 'x');
    line += '\n';
    std::string path = dir.sub("big");
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string block;
        for (int i = 0; i < 1024; ++i) block += line;  // 1 MiB
        for (int i = 0; i < 66; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), ssize_t(block.size()));
        std::string last = "needle at the end\n";
        ASSERT_EQ(::write(fd, last.data(), last.size()), ssize_t(last.size()));
        ::close(fd);
    }
    for (auto q : {literal("needle"), literal("needle", false, false, true), regex("needle"), literal("absent", false, false, true)}) {
        auto m = ContentMatcher::compile(q);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->scan_file(path), ScanOutcome::TooLarge) << q.query;
    }
    // A match whose line ends exactly at the limit still counts.
    std::string edge = dir.sub("edge");
    {
        int fd = ::open(edge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string block;
        for (int i = 0; i < 1024; ++i) block += line;
        for (int i = 0; i < 63; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), ssize_t(block.size()));
        std::string tail = block.substr(0, block.size() - 7) + "needle\n";
        ASSERT_EQ(::write(fd, tail.data(), tail.size()), ssize_t(tail.size()));
        std::string after = "more\n";
        ASSERT_EQ(::write(fd, after.data(), after.size()), ssize_t(after.size()));
        ::close(fd);
    }
    auto m = ContentMatcher::compile(literal("needle"));
    EXPECT_EQ(m->scan_file(edge), Hit);
    // A single line longer than the limit stops the scan too.
    EXPECT_EQ(scan(literal("needle"), std::string(kLineLimit + 10, 'y') + "needle"), ScanOutcome::TooLarge);
}

// Feeds bytes in chunks of the given sizes through a socket, so that reads
// end exactly at chosen offsets.
ScanOutcome scan_chunked(const ContentQuery& q, const std::vector<std::string>& chunks) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread writer([&] {
        for (const auto& c : chunks) {
            EXPECT_EQ(::write(sv[1], c.data(), c.size()), ssize_t(c.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(sv[1]);
    });
    auto m = ContentMatcher::compile(q);
    ScanOutcome out = m->scan_fd(sv[0]);
    writer.join();
    ::close(sv[0]);
    return out;
}

TEST(Content, HexAcrossReads) {
    EXPECT_EQ(scan_chunked(hex("0d0a"), {"abc\r", "\nxyz"}), Hit);
    EXPECT_EQ(scan_chunked(hex("0d 0a 41"), {std::string(70000, 'q') + "\r", "\n", "A"}), Hit);
    EXPECT_EQ(scan_chunked(hex("0d0a"), {"abc\r", "x\n"}), NoHit);
    // The first 8192 bytes arrive in pieces; lines split across reads.
    EXPECT_EQ(scan_chunked(literal("split word"), {"a\nspl", "it word\n"}), Hit);
    EXPECT_EQ(scan_chunked(regex("^it"), {"a\nspl", "it word\n"}), NoHit);
    EXPECT_EQ(scan(hex("ff", true), "\xff"), Hit);  // negative means nothing in hex mode
}

struct OpenEndedScan {
    ScanOutcome outcome;
    bool waited_for_end;  // the scan returned only after the writer gave up
};

// Writes `data` into a socket that stays open until the scan is over (or a
// second has passed), so that a read of nothing never comes.
OpenEndedScan scan_open_ended(const ContentQuery& q, const std::string& data, FileEnd end) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(::write(sv[1], data.data(), data.size()), ssize_t(data.size()));
    std::atomic<bool> done{false};
    bool gave_up = false;
    std::thread closer([&] {
        for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gave_up = !done;
        ::shutdown(sv[1], SHUT_WR);
    });
    auto m = ContentMatcher::compile(q);
    ScanOutcome out = m->scan_fd(sv[0], end);
    done = true;
    closer.join();
    ::close(sv[0]);
    ::close(sv[1]);
    return {out, gave_up};
}

// A read that reached the end the walk knows of is the last one.
TEST(Content, NoReadPastAKnownEnd) {
    struct Case {
        ContentQuery q;
        FileEnd end;
        ScanOutcome want;
    };
    const Case cases[] = {
        {literal("hello"), {std::nullopt, true}, Hit},
        {literal("hello"), {6, false}, Hit},
        {literal("absent", false, false, true), {std::nullopt, true}, Hit},
        {literal("absent"), {6, false}, NoHit},
        {regex("lo$"), {std::nullopt, true}, NoHit},
        {hex("6c6c"), {6, false}, Hit},
        {hex("0000"), {std::nullopt, true}, NoHit},
    };
    for (const auto& c : cases) {
        OpenEndedScan r = scan_open_ended(c.q, "hello\n", c.end);
        EXPECT_EQ(r.outcome, c.want) << c.q.query;
        EXPECT_FALSE(r.waited_for_end) << c.q.query;
    }
    // Without such knowledge only a read of nothing ends the file.
    OpenEndedScan r = scan_open_ended(literal("hello"), "hello\n", {});
    EXPECT_EQ(r.outcome, Hit);
    EXPECT_TRUE(r.waited_for_end);
}

TEST(Content, HexAcrossWindowBoundaries) {
    // A regular file fills the window exactly, so these straddle the first
    // window's end and the end of the window after the first move.
    std::string data(3 * kHexWindow, 'q');
    data[kHexWindow - 1] = '\r';
    data[kHexWindow] = '\n';
    EXPECT_EQ(scan(hex("0d0a"), data), Hit);
    std::string second(3 * kHexWindow, 'q');
    std::size_t at = 2 * kHexWindow - 5;  // a 4-byte sequence keeps 3 bytes of overlap
    second.replace(at, 4, "\xde\xad\xbe\xef");
    EXPECT_EQ(scan(hex("deadbeef"), second), Hit);
    EXPECT_EQ(scan(hex("deadbeee"), second), NoHit);
}

TEST(Content, UnreadableFiles) {
    auto m = ContentMatcher::compile(literal("x"));
    EXPECT_EQ(m->scan_file("/nonexistent/file"), ScanOutcome::Unreadable);
    TempFolder dir;
    auto sub = dir.mkdir("d");
    EXPECT_EQ(m->scan_file(sub), ScanOutcome::Unreadable);  // reading a folder fails
}

}  // namespace
