// The 7z reader and writer in process: archives made by the real 7zz with
// every method we read, hostile headers made here, and archives we write
// checked by 7zz.
#include <lzma.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "sevenz_archive.hpp"
#include "sevenz_plugin.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::sevenvane {
namespace {

using test_support::have_tool;
using test_support::TempFolder;
using testing::run_tool;
using testing::sample_text;
using Kind = pp::PluginErrorKind;

// A missing tool fails the test instead of skipping it. GTEST_FAIL returns from the enclosing
// function, so this works only in functions returning void.
#define REQUIRE_TOOL(t) \
    if (!have_tool(t)) GTEST_FAIL() << t << " is not installed"

// A small tree: text that compresses, bytes that do not, an x86-ish binary,
// an empty file, an empty folder and a nested file.
std::map<std::string, std::string> sample_tree(const TempFolder& tmp) {
    std::map<std::string, std::string> files;
    files["src/big.txt"] = sample_text(700000);
    std::string noise;
    unsigned x = 99;
    for (int i = 0; i < 200000; ++i) {
        // The top byte is used because the low bits of such a generator have short periods: the
        // lowest byte repeats after 256 steps at the latest, and that would compress.
        x = x * 1664525 + 1013904223;
        noise += static_cast<char>(x >> 24);
    }
    files["src/noise.bin"] = noise;
    std::string code;
    // The length 9 is passed because the pattern contains zero bytes; without it the string would
    // end after the first three. The file comes to 360000 bytes.
    for (int i = 0; i < 40000; ++i) code += std::string("\xe8\x10\x20\x00\x00\x55\x48\x89\xe5", 9);
    files["src/prog.exe"] = code;
    files["src/empty.txt"] = "";
    files["src/deep/er/small.txt"] = "hello 7z\n";
    // The empty folder is made on disk but is not in the returned map, so callers that loop over
    // the map to read contents meet files only.
    for (const auto& [name, data] : files) tmp.write(name, data);
    tmp.mkdir("src/void");
    return files;
}

// Runs 7zz inside the temporary folder with the relative name "src", so stored names start with
// "src/" like the keys of sample_tree. A failure is recorded with EXPECT, since ASSERT cannot be
// used in a function that returns a value.
std::string make_archive(const TempFolder& tmp, const std::string& name, const std::vector<std::string>& switches) {
    std::vector<std::string> argv{"7zz", "a", "-bd", "-y", tmp.sub(name)};
    argv.insert(argv.end(), switches.begin(), switches.end());
    argv.push_back("src");
    EXPECT_EQ(run_tool(argv, tmp.path()), 0) << name;
    return tmp.sub(name);
}

struct MethodCase {
    const char* label;
    std::vector<std::string> switches;
};

// Packs the same tree once per method, then compares every file byte for byte and checks the
// listing of one folder, which covers the empty file and the empty folder as well.
TEST(SevenzRead, EveryMethodSolidAndNot) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    auto files = sample_tree(tmp);
    const std::vector<MethodCase> cases = {
        {"lzma", {"-m0=LZMA"}},
        {"lzma2", {"-m0=LZMA2", "-mx=5"}},
        {"lzma2-nonsolid", {"-m0=LZMA2", "-ms=off"}},
        {"lzma2-blocks", {"-m0=LZMA2", "-ms=2f"}},
        {"copy", {"-m0=Copy"}},
        {"bzip2", {"-m0=BZip2"}},
        {"deflate", {"-m0=Deflate"}},
        {"bcj", {"-mf=BCJ"}},
        {"arm64", {"-mf=ARM64"}},
        {"delta", {"-mf=Delta:4"}},
        {"ppmd", {"-m0=PPMd"}},
        {"bcj2", {"-mf=BCJ2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = make_archive(tmp, std::string(c.label) + ".7z", c.switches);
        auto plugin = SevenzPlugin::open(path);
        ASSERT_FALSE(plugin->open_error) << *plugin->open_error;
        EXPECT_FALSE(plugin->locked);
        for (const auto& [name, data] : files) {
            auto got = plugin->read("/" + name, UINT64_MAX);
            ASSERT_TRUE(got) << name << ": " << got.error().message;
            // Compared inside EXPECT_TRUE so that a mismatch prints the name and not hundreds of
            // kilobytes of contents.
            EXPECT_TRUE(*got == data) << name << " differs";
        }
        auto root = plugin->list("/src");
        ASSERT_TRUE(root);
        std::vector<std::string> names;
        for (const auto& e : *root) names.push_back(e.name + (e.is_dir ? "/" : ""));
        // The listing is expected in name order and one level deep: "src/deep/er/small.txt" shows
        // up only as "deep/".
        EXPECT_EQ(names, (std::vector<std::string>{"big.txt", "deep/", "empty.txt", "noise.bin", "prog.exe", "void/"}));
    }
}

// Walks one archive through its states: locked, still locked after a wrong password, readable
// after the right one. The order of the calls matters, as each check relies on the state the
// previous one left.
TEST(SevenzRead, EncryptedDataAndHeader) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    auto files = sample_tree(tmp);
    for (bool he : {false, true}) {
        SCOPED_TRACE(he ? "encrypted header" : "plain header");
        // The password switch is a single argument, so the space belongs to the password and must
        // appear in the unlock call below too.
        std::string path = make_archive(tmp, he ? "he.7z" : "p.7z", {"-psecret word", he ? "-mhe=on" : "-mhe=off"});
        auto plugin = SevenzPlugin::open(path);
        ASSERT_FALSE(plugin->open_error);
        EXPECT_TRUE(plugin->locked);
        auto listed = plugin->list("/");
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind, Kind::PasswordRequired);
        // A plain header can be stated before the password, an encrypted one cannot.
        EXPECT_EQ(plugin->stat("/src/big.txt").has_value(), !he);
        auto wrong = plugin->unlock("not it");
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().kind, Kind::WrongPassword);
        EXPECT_FALSE(plugin->list("/"));
        ASSERT_TRUE(plugin->unlock("secret word"));
        auto got = plugin->read("/src/big.txt", UINT64_MAX);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE(*got == files["src/big.txt"]);
        // The flag is expected to stay set after a successful unlock, when reading already works,
        // so it cannot be used to tell whether a password is still needed.
        EXPECT_TRUE(plugin->capabilities()->locked);
    }
}

// Flips bits in the packed data and expects the open to succeed, since the header at the end is
// intact, while reading and copying out fail.
TEST(SevenzRead, DamagedDataFailsItsCheckOnEveryPath) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    auto files = sample_tree(tmp);
    struct Case {
        const char* label;
        std::vector<std::string> switches;
        int failures;  // of the four files with data
    };
    // Copy stores a block per file; LZMA2 keeps one solid block, so the damage
    // of its first file fails every later file too.
    for (const Case& c : {Case{"copy", {"-m0=Copy"}, 1}, Case{"solid", {"-m0=LZMA2", "-mx=1"}, 4}}) {
        SCOPED_TRACE(c.label);
        std::string path = make_archive(tmp, std::string(c.label) + ".7z", c.switches);
        std::string bytes = test_support::read_text(path);
        // Byte 40 lies 8 bytes past the 32-byte signature header, inside the first packed stream.
        // XOR with a nonzero value changes the byte whatever it held.
        bytes[40] ^= 0x55;
        std::string bad = tmp.write(std::string(c.label) + "-bad.7z", bytes);
        auto plugin = SevenzPlugin::open(bad);
        ASSERT_FALSE(plugin->open_error);
        int failures = 0;
        std::string damaged;
        for (const auto& [name, data] : files) {
            if (data.empty()) continue;
            auto got = plugin->read("/" + name, UINT64_MAX);
            if (!got) {
                ++failures;
                // Keeps the last failing name. In the solid case that is "src/prog.exe", the last
                // key of the map, which is then used for the copy-out check.
                damaged = name;
            }
        }
        EXPECT_EQ(failures, c.failures);
        // Copy-out fails too and leaves no file that looks complete.
        std::string out = tmp.sub(std::string(c.label) + "-out");
        auto r = plugin->download_local("/" + damaged, out, 0, UINT64_MAX);
        EXPECT_FALSE(r);
        struct stat st;
        EXPECT_NE(::stat(out.c_str(), &st), 0);
    }
}

// Uses the count of decoded blocks to show that sequential reads continue a running decoder
// instead of starting the block again for each file.
TEST(SevenzRead, FilesOfASolidBlockInStoredOrderDecodeItOnce) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) {
        names.push_back(fmt::format("src/f{}.txt", i));
        // Every file has its own seed and its own length, 50000 to 50009 bytes, so contents taken
        // from a neighbour or cut at the wrong offset cannot compare equal.
        tmp.write(names.back(), sample_text(50000 + i, 3 + i));
    }
    std::string path = make_archive(tmp, "solid.7z", {"-m0=LZMA2", "-ms=on"});
    auto plugin = SevenzPlugin::open(path);
    ASSERT_FALSE(plugin->open_error);
    // The counts below mean something only if all ten files share one block, hence ASSERT.
    ASSERT_EQ(plugin->archive->folders.size(), 1u);
    // Stored order is the archive's file order.
    std::vector<std::string> stored;
    // The order is taken from the archive and not from the names written above, because 7zz
    // decides how files are laid out. Entries without data are left out, as they have no place in
    // the block.
    for (const auto& f : plugin->archive->files) {
        if (f.has_stream) stored.push_back(std::string(plugin->archive->name(f)));
    }
    for (const auto& name : stored) {
        auto got = plugin->read("/" + name, UINT64_MAX);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, test_support::read_text(tmp.sub(name)));
    }
    EXPECT_EQ(plugin->blocks_decoded(), 1u);
    // Going back needs the block from its start again.
    ASSERT_TRUE(plugin->read("/" + stored.front(), UINT64_MAX));
    // The counter is cumulative: one pass for the ten reads plus one for the step back.
    EXPECT_EQ(plugin->blocks_decoded(), 2u);
    // Copies to local files in stored order go on in the same pass too.
    auto copier = SevenzPlugin::open(path);
    // A second plugin object starts with its own counter and no running decoder, so the reads
    // above cannot help the copies.
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const std::string out = tmp.sub(fmt::format("out{}", i));
        auto r = copier->download_local("/" + stored[i], out, 0, UINT64_MAX);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(test_support::read_text(out), test_support::read_text(tmp.sub(stored[i])));
    }
    EXPECT_EQ(copier->blocks_decoded(), 1u);
}

// ---- hostile headers made here ----

std::string le32s(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Copies the value as it lies in memory, which is the order 7z needs when the host is
// little-endian: 1 becomes 01 followed by seven zero bytes.
std::string le64s(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::uint32_t crc_of(const std::string& s) {
    return lzma_crc32(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), 0);
}

// A signature header, `packed` bytes and `header` after them.
std::string wrap_header(const std::string& header, const std::string& packed = {}) {
    // The header's offset counts from the end of the signature header, so it equals the size of
    // the packed bytes in between. These fields take 8 + 8 + 4 = 20 bytes; with the 8 bytes in
    // front and their own CRC of 4 they make up the 32-byte signature header. Both CRCs are right,
    // so a reader gets past them to the contents under test.
    std::string tail = le64s(packed.size()) + le64s(header.size()) + le32s(crc_of(header));
    return std::string("7z\xbc\xaf\x27\x1c\x00\x04", 8) + le32s(crc_of(tail)) + tail + packed + header;
}

// 7z numbers: a first byte with one leading 1 bit per extra byte.
std::string num(std::uint64_t v) {
    // Only the shortest and the longest form are produced: 100 is one byte, while 1 << 40 is 0xff
    // and eight bytes. The lengths between are valid 7z too but not needed here.
    if (v < 0x80) return std::string(1, static_cast<char>(v));
    return std::string(1, '\xff') + le64s(v);
}

// Works for ASCII only, giving each character a zero high byte, and ends with a two-byte
// terminator: "ab" becomes 61 00 62 00 00 00. A name of n characters thus takes 2n + 2 bytes.
std::string utf16(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        out += '\0';
    }
    return out + std::string(2, '\0');
}

TEST(SevenzRead, HostileHeadersAreErrorsNotAllocations) {
    TempFolder tmp;
    // 5000 folders and the file itself make 5001 components, above the limit of 4096 named in the
    // expected error.
    const std::string deep_name = [] {
        std::string n;
        for (int i = 0; i < 5000; ++i) n += "a/";
        return n + "f";
    }();
    struct Case {
        const char* label;
        std::string bytes;
        const char* expect;  // part of the open error
    };
    // The counts and sizes claim far more than the few bytes present could back, such as 2^40
    // files or 2^35 blocks. Literals with zero bytes in them are given an explicit length, or they
    // would be cut at the first zero.
    const std::vector<Case> cases = {
        {"file count", wrap_header(std::string("\x01\x05", 2) + num(1ull << 40) + std::string("\x00\x00", 2)),
         "more than the header can hold"},
        {"packed stream past the end",
         wrap_header(std::string("\x01\x04\x06", 3) + num(0) + num(1) + "\x09" + num(1ull << 50) +
                     std::string("\x00\x00\x00", 3)),
         "past the end of the file"},
        {"block count", wrap_header(std::string("\x01\x04\x07\x0b", 4) + num(1ull << 35) + std::string("\x00", 1)),
         "more than the header can hold"},
        {"header past the end",
         [] {
             // Built by hand because wrap_header always records the true header size. The CRC over
             // these fields is right, so the claimed 2^40 bytes are what must be refused.
             std::string tail = le64s(0) + le64s(1ull << 40) + le32s(0);
             return std::string("7z\xbc\xaf\x27\x1c\x00\x04", 8) + le32s(crc_of(tail)) + tail;
         }(),
         "past the end of the file"},
        {"huge dictionary",
         [] {
             // An encoded header in one LZMA block that claims a 4 GiB dictionary.
             std::string packed(64, '\0');
             std::string h = std::string("\x17\x06", 2) + num(0) + num(1) + "\x09" + num(packed.size()) + '\0';
             h += std::string("\x07\x0b", 2) + num(1) + '\0';
             // The five property bytes use the layout that encoded_header writes: 0x5d is (2 * 5 +
             // 0) * 9 + 3, and the four 0xff bytes are a dictionary size of 2^32 - 1.
             h += num(1) + std::string("\x23\x03\x01\x01", 4) + num(5) + std::string("\x5d\xff\xff\xff\xff", 5);
             h += std::string("\x0c", 1) + num(100) + std::string("\x00\x00", 2);
             return wrap_header(h, packed);
         }(),
         "above the limit"},
        {"deep name",
         wrap_header(std::string("\x01\x05", 2) + num(1) + "\x0e" + num(1) + "\x80" + "\x11" +
                     num(1 + utf16(deep_name).size()) + '\0' + utf16(deep_name) + std::string("\x00\x00", 2)),
         "more than 4096 components"},
        {"not 7z", "PK\x03\x04 not a 7z archive at all, just some bytes padding it out", "not a 7z archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = tmp.write(fmt::format("{}.7z", c.label), c.bytes);
        auto plugin = SevenzPlugin::open(path);
        ASSERT_TRUE(plugin->open_error) << "opened";
        EXPECT_NE(plugin->open_error->find(c.expect), std::string::npos) << *plugin->open_error;
        auto caps = plugin->capabilities();
        // A failed open still leaves an object that answers: capabilities succeed, while listing
        // returns the stored open error word for word.
        EXPECT_TRUE(caps);
        auto listed = plugin->list("/");
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().message, *plugin->open_error);
    }
}

// An encoded header: `plain` compressed with LZMA into the packed area.
std::string encoded_header(const std::string& plain) {
    lzma_options_lzma opts;
    lzma_lzma_preset(&opts, 1);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    // The output buffer is fixed up front, and the encoder reports an error if it is too small.
    // Half the input plus 4096 bytes is ample for the repetitive headers passed in.
    std::string packed(plain.size() / 2 + 4096, '\0');
    std::size_t out = 0;
    // The raw encoder writes no container around the stream, because 7z keeps the LZMA properties
    // in its own header; they are assembled below.
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                                     reinterpret_cast<std::uint8_t*>(packed.data()), &out, packed.size()),
              LZMA_OK);
    packed.resize(out);
    std::string props(5, '\0');
    // Packs three settings into one byte: lc 3, lp 0 and pb 2 give 93, or 0x5d. The dictionary
    // size follows, lowest byte first, so 1 MiB is 00 00 10 00.
    props[0] = static_cast<char>((opts.pb * 5 + opts.lp) * 9 + opts.lc);
    for (int i = 0; i < 4; ++i) props[1 + i] = static_cast<char>(opts.dict_size >> (8 * i));
    std::string h = std::string("\x17\x06", 2) + num(0) + num(1) + "\x09" + num(packed.size()) + '\0';
    h += std::string("\x07\x0b", 2) + num(1) + '\0';
    h += num(1) + std::string("\x23\x03\x01\x01", 4) + num(5) + props;
    h += std::string("\x0c", 1) + num(plain.size()) + std::string("\x00\x00", 2);
    return wrap_header(h, packed);
}

// A few kilobytes of encoded header that declare tens of millions of files
// or blocks are refused before the records are allocated: the open stays
// far below the address space a bomb would need.
TEST(SevenzRead, HeaderBombsAreRefusedBeforeAllocation) {
    TempFolder tmp;
    struct Case {
        const char* label;
        std::string plain;
        std::string expect;
    };
    // Unlike the hostile counts above, these are backed by real bytes: 60000000 files at one bit
    // each fill exactly 7500000 bytes, and the 20000000 blocks come with two bytes each. Only the
    // fixed limit on records can refuse them, so the expected text names kMaxRecords.
    const Case cases[] = {
        {"files",
         std::string("\x01\x05", 2) + num(60000000) + "\x0e" + num(7500000) + std::string(7500000, '\xff') +
             std::string("\x00\x00", 2),
         fmt::format("file count 60000000 is above the limit of {}", kMaxRecords)},
        {"blocks", std::string("\x01\x04\x07\x0b", 4) + num(20000000) + '\0' + std::string(40000000, '\0'),
         fmt::format("block count 20000000 is above the limit of {}", kMaxRecords)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string bytes = encoded_header(c.plain);
        // Confirms that the input really is a bomb: megabytes of header from less than 100 kB on
        // disk.
        EXPECT_LT(bytes.size(), 100000u);
        const std::string path = tmp.write(fmt::format("{}.7z", c.label), bytes);
        // Runs in a child because the address space limit would otherwise stay in force for later
        // tests, and so that a crash shows up here as a signal and not as the end of the whole
        // run.
        auto child = test_support::run_in_child([&] {
            // 768 MiB above what the process maps already (the malloc
            // arenas of earlier tests' decoding threads count too).
            std::uint64_t pages = 0;
            // The first field of statm is the mapped size in pages. If it cannot be read, the
            // count stays 0 and the limit is 768 MiB in total.
            if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(statm, "%" SCNu64, &pages) != 1) pages = 0;
                std::fclose(statm);
            }
            const rlim_t room = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (768ull << 20);
            const rlimit limit{room, room};
            // The exit code tells the failures apart: 2 means the limit could not be set, 3 that
            // the archive opened. On 0 the error text goes to the parent through standard output.
            if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
            auto plugin = SevenzPlugin::open(path);
            if (!plugin->open_error) return 3;
            std::fputs(plugin->open_error->c_str(), stdout);
            return 0;
        });
        EXPECT_TRUE(child.exited) << "signal " << child.code;
        EXPECT_EQ(child.code, 0);
        EXPECT_NE(child.out.find(c.expect), std::string::npos) << child.out;
    }
}

TEST(SevenzRead, TruncatedArchivesNeverCrash) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    sample_tree(tmp);
    std::string path = make_archive(tmp, "t.7z", {"-mx=1"});
    const std::string whole = test_support::read_text(path);
    // Cuts at 0, 10 and 31 end inside the signature header, and 32 keeps it whole with nothing
    // behind it. The last two lose half the file and a single byte. As the header is at the end of
    // the archive, each cut damages it and the open has to report an error.
    for (std::size_t cut : {std::size_t{0}, std::size_t{10}, std::size_t{31}, std::size_t{32}, whole.size() / 2,
                            whole.size() - 1}) {
        SCOPED_TRACE(cut);
        std::string p = tmp.write(fmt::format("cut{}.7z", cut), whole.substr(0, cut));
        auto plugin = SevenzPlugin::open(p);
        EXPECT_TRUE(plugin->open_error);
    }
}

}  // namespace
}  // namespace zorvik::sevenvane
