// zipvane on archives written by other tools (Info-ZIP zip, Python's
// zipfile), with what `unzip` makes of the same archive as the expected result.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "zorvik/test_support/plugin_client.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::zipvane {
namespace {

namespace pp = plugin_protocol;
using test_support::q;
using test_support::sh;
using test_support::TempFolder;
using testing::error_text;
using testing::is_ok;
using testing::PluginSession;

#define REQUIRE_TOOLS(...)                                                     \
    if (!test_support::have_tools({__VA_ARGS__})) FAIL() << "missing one of: " #__VA_ARGS__

// An entry as it comes out of a read stream.
std::string streamed(PluginSession& s, const std::string& path) {
    auto r = s.call(pp::Op::OpenReadStream{path});
    auto* id = r.get_if<pp::Reply::StreamId>();
    if (id == nullptr) {
        ADD_FAILURE() << path << ": " << error_text(r);
        return {};
    }
    std::string out;
    while (true) {
        auto n = s.call(pp::Op::ReadStreamNext{id->stream_id});
        auto* b = n.get_if<pp::Reply::Bytes>();
        if (b == nullptr) {
            ADD_FAILURE() << path << ": " << error_text(n);
            return out;
        }
        if (b->data.empty()) return out;
        out += b->data;
    }
}

// An entry as a local download writes it.
std::string downloaded(PluginSession& s, const std::string& path, const std::string& target) {
    auto r = s.call(pp::Op::DownloadLocal{path, target, 0, UINT64_MAX});
    if (!is_ok(r)) {
        ADD_FAILURE() << path << ": " << error_text(r);
        return {};
    }
    return test_support::read_file(target);
}

// Highly compressible entries whose deflate data ends while the decoder still
// holds output (a long final match), written by zip -9 and by Python at level 9.
TEST(ZipWriters, DeflateEntriesEndingInALongMatch) {
    REQUIRE_TOOLS("zip", "unzip", "python3");
    TempFolder tmp;
    const std::string src = tmp.mkdir("src");
    for (std::size_t size : {262304uz, 1048653uz, 70000uz})
        test_support::write_file(tmp.sub(fmt::format("src/z{}", size)), std::string(size, '\0'));
    const std::string info = tmp.sub("info.zip");
    const std::string py = tmp.sub("py.zip");
    sh(fmt::format("cd {} && zip -q -9 {} z262304 z1048653 z70000", q(src), q(info)));
    sh(fmt::format("cd {} && python3 -c {}", q(src),
                   q("import sys, zipfile\n"
                     "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:\n"
                     "    [z.write(n) for n in ('z262304', 'z1048653', 'z70000')]\n")) +
       " " + q(py));
    for (const auto& archive : {info, py}) {
        SCOPED_TRACE(archive);
        PluginSession s(archive);
        for (const char* name : {"z262304", "z1048653", "z70000"}) {
            SCOPED_TRACE(name);
            const std::string expected = sh(fmt::format("unzip -p {} {}", q(archive), name));
            ASSERT_FALSE(expected.empty());
            EXPECT_TRUE(s.read(std::string("/") + name) == expected);
            EXPECT_TRUE(streamed(s, std::string("/") + name) == expected);
            EXPECT_TRUE(downloaded(s, std::string("/") + name, tmp.sub("out.bin")) == expected);
        }
    }
}


// Flips one byte of the stored data of the archive's first entry, `at`
// bytes into it.
void damage_first_entry(const std::string& archive, std::size_t at) {
    std::string bytes = test_support::read_file(archive);
    const auto u16 = [&](std::size_t i) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i]) |
                                        static_cast<unsigned char>(bytes[i + 1]) << 8);
    };
    bytes[30 + u16(26) + u16(28) + at] ^= 0x20;
    test_support::write_file(archive, bytes);
}

// A range of an entry whose data fails its CRC or its AES authentication
// fails like a read of the whole entry (which 7zz refuses too), each
// time; the ranges of a sound entry of the same archive are served.
TEST(ZipWriters, RangesOfADamagedEntryFail) {
    REQUIRE_TOOLS("zip", "7zz");
    TempFolder tmp;
    const std::string src = tmp.mkdir("src");
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += fmt::format("line {} of the first file\n", i);
    test_support::write_file(tmp.sub("src/a.txt"), text);
    test_support::write_file(tmp.sub("src/b.txt"), "the sound entry\n");
    const std::string crc = tmp.sub("crc.zip");
    const std::string aes = tmp.sub("aes.zip");
    sh(fmt::format("cd {} && zip -q -0 {} a.txt b.txt", q(src), q(crc)));
    sh(fmt::format("cd {} && 7zz a -bd -tzip -mm=Copy -mem=AES256 -pSecret9 {} a.txt b.txt >/dev/null", q(src), q(aes)));
    damage_first_entry(crc, 250000);
    damage_first_entry(aes, 18 + 250000);
    for (const auto& archive : {crc, aes}) {
        SCOPED_TRACE(archive);
        const bool encrypted = archive == aes;
        // unzip knows no AES: 7zz is the oracle for both.
        EXPECT_NE(std::system(fmt::format("7zz t -pSecret9 {} a.txt >/dev/null 2>&1", q(archive)).c_str()), 0);
        const std::string b = sh(fmt::format("7zz e -so -pSecret9 {} b.txt", q(archive)));
        PluginSession s(archive);
        if (encrypted) {
            ASSERT_TRUE(is_ok(s.call(pp::Op::Unlock{"Secret9"})));
        }
        EXPECT_EQ(s.call(pp::Op::ReadRange{"/b.txt", 4, 5}), pp::Reply(pp::Reply::Bytes{b.substr(4, 5)}));
        for (int i = 0; i < 2; ++i) {
            auto r = s.call(pp::Op::ReadRange{"/a.txt", 1000, 4096});
            EXPECT_EQ(testing::error_kind(r), encrypted ? pp::PluginErrorKind::WrongPassword : pp::PluginErrorKind::Other);
            if (!encrypted) {
                EXPECT_EQ(error_text(r), "CRC mismatch");
            }
        }
        EXPECT_EQ(s.call(pp::Op::ReadRange{"/b.txt", 0, 100}), pp::Reply(pp::Reply::Bytes{b}));
    }
}


// A name stored in CP437 bytes that are not UTF-8 and the same name stored
// in UTF-8 decode to one name: both stay listed and readable, the second
// under "é (2).txt", also after a rewrite of the archive.
TEST(ZipWriters, NamesThatDecodeAlikeStayDistinct) {
    REQUIRE_TOOLS("zip", "unzip");
    TempFolder tmp;
    const std::string cp437 = "\x82.txt";        // é in CP437
    const std::string utf8 = "\xc3\xa9.txt";     // é in UTF-8
    test_support::write_file(tmp.mkdir("src") + "/" + cp437, "stored in CP437\n");
    test_support::write_file(tmp.sub("src/" + utf8), "stored in UTF-8\n");
    const std::string archive = tmp.sub("names.zip");
    ASSERT_EQ(testing::run_tool({"zip", "-q", archive, cp437, utf8}, tmp.sub("src")), 0);
    sh(fmt::format("LC_ALL=C unzip -q {} -d {}", q(archive), q(tmp.sub("out"))));
    const std::string first = test_support::read_file(tmp.sub("out/" + cp437));
    const std::string second = test_support::read_file(tmp.sub("out/" + utf8));
    ASSERT_EQ(first, "stored in CP437\n");
    ASSERT_EQ(second, "stored in UTF-8\n");
    for (bool rewritten : {false, true}) {
        SCOPED_TRACE(rewritten ? "after a rewrite" : "as zip wrote it");
        PluginSession s(archive);
        std::vector<std::string> names;
        for (const auto& e : s.list("/")) names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"\xc3\xa9 (2).txt", utf8}));
        EXPECT_EQ(s.read("/" + utf8), first);
        EXPECT_EQ(s.read("/\xc3\xa9 (2).txt"), second);
        if (!rewritten) {
            auto w = s.call(pp::Op::Write{"/other.txt", "x"});
            ASSERT_TRUE(is_ok(w)) << error_text(w);
            ASSERT_TRUE(is_ok(s.call(pp::Op::Remove{"/other.txt", false})));
        }
    }
}

}  // namespace
}  // namespace zorvik::zipvane
