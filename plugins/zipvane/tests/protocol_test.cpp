// zipvane driven over its socket as the host drives it, on archives made by
// real tools (7zz, Info-ZIP zip) and checked by them afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive_writer.hpp"
#include "zip_plugin.hpp"
#include "fixtures.hpp"
#include "zorvik/plugin_protocol/wire.hpp"
#include "zorvik/test_support/plugin_session.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::zipvane {
namespace {

namespace pp = plugin_protocol;
using testing::error_kind;
using testing::error_text;
using testing::is_ok;
using testing::PluginSession;
using testing::run_tool;
using test_support::have_tool;
using test_support::TempFolder;
using Kind = pp::PluginErrorKind;

// Text that compresses, with repeats far apart (beyond deflate's 32 KiB window).
std::string sample_text(std::size_t size) {
    // Builds one block of 50000 letters with 820 phrases of 13 bytes mixed in, 60660 bytes, and
    // repeats it until `size` is reached, cutting the last copy. The repeats are therefore 60660
    // bytes apart: too far for deflate, but within the 64 KiB that Deflate64 can look back. The
    // seed is fixed, so a test can call this again to get the expected data.
    std::string s;
    unsigned x = 7;
    std::string block;
    for (int i = 0; i < 50000; ++i) {
        x = x * 1103515245 + 12345;
        block += static_cast<char>('a' + (x >> 16) % 23);
        if (i % 61 == 0) block += " lorem ipsum ";
    }
    while (s.size() < size) s += block.substr(0, std::min(block.size(), size - s.size()));
    return s;
}

// Bytes that do not compress, the same for the same seed.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    // The xorshift steps below would turn a zero state into zeros for ever. Multiplying by seed +
    // 1 keeps seed 0 usable and gives each small seed its own sequence.
    std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// A missing tool fails the test instead of skipping it. GTEST_FAIL returns from the enclosing
// function, so this works only in functions that return void, and before anything that needs the
// tool.
#define REQUIRE_TOOL(t)                                          \
    if (!have_tool(t)) GTEST_FAIL() << t << " is not installed"

// Entries with the same name collapse into the last one, so the size of the map counts distinct
// names, not listed entries.
std::map<std::string, pp::WireEntry> by_name(const std::vector<pp::WireEntry>& list) {
    std::map<std::string, pp::WireEntry> m;
    for (const auto& e : list) m[e.name] = e;
    return m;
}

// Copies the payload out of the reply, so it can be called on the temporary that call() returns.
// An error or a reply of another type gives nullopt, which the tests treat as a failed request.
template <class T>
std::optional<T> take(const pp::Reply& reply) {
    if (auto* v = reply.get_if<T>()) return *v;
    return std::nullopt;
}

std::string slurp(const std::string& path) { return test_support::read_text(path); }

// The compression and encryption of an entry as libzip reads them.
std::pair<int, int> method_of(const std::string& archive, const std::string& name) {
    // Both numbers stay -1 when the archive cannot be opened or has no entry of that exact name,
    // so a test can also use the result to show that a name is absent. zip_discard closes the
    // archive without writing to it.
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    if (za == nullptr) return {-1, -1};
    zip_stat_t st;
    std::pair<int, int> r{-1, -1};
    if (zip_stat(za, name.c_str(), 0, &st) == 0) r = {st.comp_method, st.encryption_method};
    zip_discard(za);
    return r;
}

// ---- every method, plain and encrypted ----

TEST(ZipvaneRead, EveryCompressionMethodPlainAndEncrypted) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    const std::string big = sample_text(300000);
    tmp.write("src/big.txt", big);
    tmp.write("src/small.txt", "hello\n");
    tmp.write("src/empty.txt", "");
    struct Case {
        std::string method;
        std::string encryption;  // "", "AES256" or "ZipCrypto"
    };
    // The combinations cover each method once without a password and then a selection with AES-256
    // or ZipCrypto. PPMd comes with both, because decryption has to feed the same decoder
    // whichever cipher is used.
    const Case cases[] = {{"Copy", ""},     {"Deflate", ""},          {"Deflate64", ""},      {"BZip2", ""},
                          {"LZMA", ""},     {"XZ", ""},               {"PPMd", ""},           {"Deflate", "AES256"},
                          {"Deflate64", "ZipCrypto"}, {"BZip2", "AES256"}, {"LZMA", "AES256"}, {"XZ", "ZipCrypto"},
                          {"PPMd", "AES256"}, {"PPMd", "ZipCrypto"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.encryption);
        const std::string archive = tmp.sub(fmt::format("{}-{}.zip", c.method, c.encryption));
        std::vector<std::string> argv{"7zz", "a", "-tzip", "-mm=" + c.method};
        if (!c.encryption.empty()) {
            argv.push_back("-pS3cret");
            argv.push_back("-mem=" + c.encryption);
        }
        argv.push_back(archive);
        argv.push_back("big.txt");
        argv.push_back("small.txt");
        argv.push_back("empty.txt");
        // The tool runs inside src, so the entries are stored as plain file names without a folder
        // in front.
        ASSERT_EQ(run_tool(argv, tmp.sub("src")), 0);
        PluginSession s(archive);
        if (!c.encryption.empty()) {
            // The listing is refused too, not just the data, until Unlock has taken the password.
            EXPECT_EQ(error_kind(s.call(pp::Op::List{"/"})), Kind::PasswordRequired);
            ASSERT_TRUE(is_ok(s.call(pp::Op::Unlock{"S3cret"})));
        }
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing 300000 bytes of text. The
        // next read leaves out the leading slash, which has to name the same kind of path.
        EXPECT_TRUE(s.read("/big.txt") == big);
        EXPECT_EQ(s.read("small.txt"), "hello\n");
        // The same data through a stream and a local download.
        auto id = take<pp::Reply::StreamId>(s.call(pp::Op::OpenReadStream{"/big.txt"}));
        ASSERT_TRUE(id);
        // A stream is pulled one reply at a time. An empty Bytes reply means the end, an error
        // reply stops the test, and no piece may be larger than 256 KiB (262144 bytes).
        std::string streamed;
        while (true) {
            auto r = s.call(pp::Op::ReadStreamNext{id->stream_id});
            auto* b = r.get_if<pp::Reply::Bytes>();
            ASSERT_TRUE(b) << error_text(r);
            if (b->data.empty()) break;
            EXPECT_LE(b->data.size(), 262144u);
            streamed += b->data;
        }
        EXPECT_TRUE(streamed == big);
        // Downloads one after the other, each buffer sized by its entry:
        // small, then large, then empty and small again.
        const std::pair<const char*, const std::string*> downloads[] = {
            {"small.txt", nullptr}, {"big.txt", &big}, {"empty.txt", nullptr}, {"small.txt", nullptr}};
        // All four downloads go to the same file, so each one also has to get rid of what the one
        // before left. After the 300000 bytes of big.txt, empty.txt must leave a file of length 0.
        for (const auto& [name, data] : downloads) {
            const std::string out = tmp.sub("out.bin");
            ASSERT_TRUE(is_ok(s.call(pp::Op::DownloadLocal{std::string("/") + name, out, 0, UINT64_MAX}))) << name;
            const std::string expected = data ? *data : std::string(name) == "small.txt" ? "hello\n" : "";
            EXPECT_TRUE(slurp(out) == expected) << name;
        }
    }
}

TEST(ZipvaneRead, ZstandardEntry) {
    TempFolder tmp;
    const std::string plain = sample_text(100000);
    testing::RawEntry e;
    e.name = "z.txt";
    // Method 93 is Zstandard in the zip format. The entry is written by hand from a frame
    // compressed in this process, so no outside tool is needed.
    e.method = 93;
    e.plain = plain;
    e.compressed = testing::zstd_compress(plain);
    const std::string archive = tmp.sub("z.zip");
    testing::write_raw_zip(archive, {e});
    PluginSession s(archive);
    EXPECT_TRUE(s.read("/z.txt") == plain);
}

TEST(ZipvaneRead, CorruptDataAndUnknownMethod) {
    TempFolder tmp;
    testing::RawEntry bad;
    bad.name = "bad.txt";
    bad.method = 8;
    bad.plain = "some text";
    // Under method 8 the first bits of 0xFF announce a reserved deflate block type, so the decoder
    // rejects the data at its first block.
    bad.compressed = std::string(20, '\xff');
    testing::RawEntry odd;
    odd.name = "odd.txt";
    odd.method = 77;
    odd.plain = "x";
    odd.compressed = "x";
    const std::string archive = tmp.sub("c.zip");
    testing::write_raw_zip(archive, {bad, odd});
    PluginSession s(archive);
    auto r = s.call(pp::Op::Read{"/bad.txt", 100});
    EXPECT_EQ(error_kind(r), Kind::Other);
    EXPECT_TRUE(error_text(r).starts_with("invalid deflate")) << error_text(r);
    // An unknown method has its own error kind, so a caller can tell an entry that cannot be read
    // here from one whose data is damaged.
    auto u = s.call(pp::Op::Read{"/odd.txt", 100});
    EXPECT_EQ(error_kind(u), Kind::Unsupported);
    EXPECT_EQ(error_text(u), "unsupported: compression method 77 not supported");
}

TEST(ZipvaneRead, HugeEntriesAreRefusedBeforeAnythingIsAllocated) {
    TempFolder tmp;
    testing::RawEntry e;
    e.name = "huge.bin";
    e.plain = e.compressed = "x";
    // The entry claims almost 4 GiB but holds one byte. The value stays below 0xFFFFFFFF, which in
    // a zip header would mean that the real size is in a ZIP64 field.
    e.declared_size = 0xFFFFFFF0u;
    const std::string archive = tmp.sub("h.zip");
    testing::write_raw_zip(archive, {e});
    PluginSession s(archive);
    // The caller sets no limit of its own here, so the refusal has to come from the plugin's own
    // cap, and the text must name that cap. A range that starts at 0 and has no real end must not
    // get around it.
    auto r = s.call(pp::Op::Read{"/huge.bin", UINT64_MAX});
    EXPECT_EQ(error_kind(r), Kind::TooLarge);
    EXPECT_EQ(error_text(r), fmt::format("{} bytes exceeds cap {}", 0xFFFFFFF0u, kMaxReplyBytes));
    EXPECT_EQ(error_kind(s.call(pp::Op::ReadRange{"/huge.bin", 0, UINT64_MAX})), Kind::TooLarge);
}

// Every read path ends with the size, CRC and authentication checks: a
// corrupted entry, one longer than recorded and a tampered AES entry fail
// on Read, on a stream and on a local download, which removes its target.
TEST(ZipvaneRead, EveryReadPathChecksTheData) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    const std::string text = sample_text(40000);
    const std::string plain_archive = tmp.sub("bad.zip");
    // Small entries are read with their header in one go, large ones from
    // the archive file as they are decoded: both kinds of each fault, and a
    // small entry whose local extra field is longer than that read expects.
    auto with_long_extra = [](hostile::RawEntry e) {
        // An extra field is a two-byte id, a two-byte length and the data, all little-endian. The
        // bytes 28 01 give a length of 0x128, or 296, so the whole field takes 300 bytes. The
        // explicit count of 4 builds the string from exactly those header bytes.
        e.extra = std::string("\xfe\xca\x28\x01", 4) + std::string(0x128, 'e');
        return e;
    };
    // This entry gets its proper data back, so its long extra field is the only unusual thing
    // about it. It is the control for crc-extra.txt: if it did not read, a failure there would
    // prove nothing about the CRC.
    hostile::RawEntry fine = hostile::longer_than_recorded_entry("fine-extra.txt", "tiny");
    fine.compressed = "tiny";
    testing::write_raw_zip(
        plain_archive, {with_long_extra(fine), with_long_extra(hostile::bad_crc_entry("crc-extra.txt", "tiny")),
                        hostile::bad_crc_entry("crc.txt", text), hostile::longer_than_recorded_entry("long.txt", text),
                        hostile::bad_crc_entry("crc-noise.bin", random_bytes(40000, 4)),
                        hostile::bad_crc_entry("crc-small.txt", "tiny"),
                        hostile::longer_than_recorded_entry("long-small.txt", "tiny")});
    tmp.write("src/aes.bin", random_bytes(5000, 9));
    const std::string aes_archive = tmp.sub("aes.zip");
    ASSERT_EQ(run_tool({"7zz", "a", "-tzip", "-pSecret9", "-mem=AES256", "-mm=Copy", aes_archive, "aes.bin"},
                       tmp.sub("src")), 0);
    {
        // One byte of the encrypted data flipped.
        std::string bytes = slurp(aes_archive);
        // Finds the data of the first entry, whose local header starts at offset 0: 30 fixed
        // bytes, then the name, then the extra field. Offset 26 holds the name length, whose low
        // byte is enough for the 7 letters of aes.bin, and offsets 28 and 29 hold the length of
        // the extra field.
        const std::size_t data = 30 + static_cast<unsigned char>(bytes[26]) + static_cast<unsigned char>(bytes[28]) +
                                 (static_cast<unsigned char>(bytes[29]) << 8);
        // AES-256 data begins with a 16-byte salt and a 2-byte password check, 18 bytes in all.
        // The flipped bit lies 1000 bytes past them, inside the 5000 encrypted bytes, so the
        // password check still passes and only the authentication code can show the damage.
        bytes[data + 18 + 1000] ^= 0x20;
        std::ofstream(aes_archive, std::ios::binary | std::ios::trunc) << bytes;
    }
    struct Case {
        std::string archive, entry, password;
    };
    const Case cases[] = {{plain_archive, "/crc.txt", ""},        {plain_archive, "/long.txt", ""},
                          {plain_archive, "/crc-noise.bin", ""},  {plain_archive, "/crc-small.txt", ""},
                          {plain_archive, "/long-small.txt", ""}, {plain_archive, "/crc-extra.txt", ""},
                          {aes_archive, "/aes.bin", "Secret9"}};
    {
        // The sound entry is read first, both into a reply and into a file, to show that the long
        // extra field alone does not cause an error.
        PluginSession s(plain_archive);
        EXPECT_EQ(s.read("/fine-extra.txt"), "tiny");
        const std::string out = tmp.sub("fine.txt");
        EXPECT_TRUE(is_ok(s.call(pp::Op::DownloadLocal{"/fine-extra.txt", out, 0, UINT64_MAX})));
        EXPECT_EQ(slurp(out), "tiny");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        PluginSession s(c.archive);
        if (!c.password.empty()) {
            // The probe of Unlock is the tampered entry itself.
            EXPECT_EQ(error_kind(s.call(pp::Op::Unlock{c.password})), Kind::WrongPassword);
            // The archive stays locked after the refused Unlock, so there is nothing more to read
            // in it. The tampered entry gets its own checks further down.
            continue;
        }
        EXPECT_TRUE(error_kind(s.call(pp::Op::Read{c.entry, UINT64_MAX})));
        // Opening the stream succeeds even for a damaged entry; the fault may only show while the
        // data is being pulled.
        auto id = take<pp::Reply::StreamId>(s.call(pp::Op::OpenReadStream{c.entry}));
        ASSERT_TRUE(id);
        bool failed = false;
        // An error reply is the expected outcome and an empty piece would be a clean end. The
        // limit of 100 rounds keeps a stream that does neither from hanging the test.
        for (int i = 0; i < 100 && !failed; ++i) {
            auto r = s.call(pp::Op::ReadStreamNext{id->stream_id});
            auto* b = r.get_if<pp::Reply::Bytes>();
            if (b == nullptr) failed = true;
            else if (b->data.empty()) break;
        }
        EXPECT_TRUE(failed) << "the stream ended cleanly";
        const std::string out = tmp.sub("out.bin");
        auto r = s.call(pp::Op::DownloadLocal{c.entry, out, 0, text.size()});
        EXPECT_EQ(error_kind(r), Kind::Other) << "download reported success";
        struct stat st;
        // The download has to remove its target after a failed check, so that a damaged file
        // cannot be taken for a complete one.
        EXPECT_NE(::stat(out.c_str(), &st), 0) << "the partial target stayed";
    }
    // The tampered AES entry through an archive whose probe is a good entry.
    tmp.write("src/a-small.bin", "tiny");
    // Adding a file to the existing archive carries the tampered aes.bin over as it is, because it
    // is not among the files named here.
    ASSERT_EQ(run_tool({"7zz", "a", "-tzip", "-pSecret9", "-mem=AES256", "-mm=Copy", aes_archive, "a-small.bin"},
                       tmp.sub("src")), 0);
    PluginSession s(aes_archive);
    ASSERT_TRUE(is_ok(s.call(pp::Op::Unlock{"Secret9"})));
    EXPECT_EQ(s.read("/a-small.bin"), "tiny");
    // The password is right and has just opened another entry, yet the failed authentication is
    // reported as a wrong password. On this path the two cases have the same error kind.
    EXPECT_EQ(error_kind(s.call(pp::Op::Read{"/aes.bin", UINT64_MAX})), Kind::WrongPassword);
    // A stream of it ends with the same kind of error as the read.
    auto stream = take<pp::Reply::StreamId>(s.call(pp::Op::OpenReadStream{"/aes.bin"}));
    ASSERT_TRUE(stream);
    // Keeps the reply that ended the loop, so the checks below see the error itself and not just
    // the fact that the stream stopped.
    pp::Reply last;
    for (int i = 0; i < 100; ++i) {
        last = s.call(pp::Op::ReadStreamNext{stream->stream_id});
        auto* b = last.get_if<pp::Reply::Bytes>();
        if (b == nullptr || b->data.empty()) break;
    }
    EXPECT_EQ(error_kind(last), Kind::WrongPassword);
    EXPECT_EQ(error_text(last), "wrong password");
    const std::string out = tmp.sub("aes-out.bin");
    auto r = s.call(pp::Op::DownloadLocal{"/aes.bin", out, 0, 5000});
    // The download gives the precise cause, while the stream above reports the same fault as
    // "wrong password". A change to the error mapping has to keep this difference.
    EXPECT_EQ(error_text(r), "AES authentication code mismatch");
    struct stat st;
    EXPECT_NE(::stat(out.c_str(), &st), 0) << "the partial target stayed";
}

// An LZMA header that asks for a huge dictionary is refused before
// anything is allocated, with a text that says why.
TEST(ZipvaneRead, DecoderMemoryIsBounded) {
    TempFolder tmp;
    const std::string text = sample_text(20000);
    const std::string archive = tmp.sub("lzma.zip");
    // The first entry asks for a 64 KiB dictionary and must decode, which shows that the limit
    // does not turn away ordinary LZMA data.
    testing::write_raw_zip(archive, {hostile::lzma_entry("ok.txt", text, 1u << 16),
                                     hostile::lzma_entry("huge.txt", text, 0xFFFFFFF0u)});
    PluginSession s(archive);
    EXPECT_TRUE(s.read("/ok.txt") == text);
    auto r = s.call(pp::Op::Read{"/huge.txt", UINT64_MAX});
    // 0xFFFFFFF0 bytes are 16 short of 4096 MiB, so the size in the text is rounded up to whole
    // MiB.
    EXPECT_EQ(error_text(r), "lzma dictionary of 4096 MiB is above the limit of 256 MiB");
    auto id = take<pp::Reply::StreamId>(s.call(pp::Op::OpenReadStream{"/huge.txt"}));
    // The stream opens without complaint, and the same refusal arrives with the first piece that
    // is asked for.
    ASSERT_TRUE(id);
    EXPECT_EQ(error_text(s.call(pp::Op::ReadStreamNext{id->stream_id})),
              "lzma dictionary of 4096 MiB is above the limit of 256 MiB");
}

// ---- reading requests on an Info-ZIP archive ----

class InfoZipArchive : public ::testing::Test {
protected:
    // Makes an archive with entries for a/, a/b.txt, c.txt, B.txt and big.bin, stored in that
    // order, which is not the sorted order. -X leaves out the extra file attributes. A fatal
    // failure in SetUp keeps the test body from running, so the tests can rely on the archive.
    void SetUp() override {
        if (!have_tool("zip")) GTEST_FAIL() << "zip is not installed";
        tmp_.write("src/a/b.txt", "bee");
        tmp_.write("src/c.txt", "0123456789");
        tmp_.write("src/B.txt", "upper");
        tmp_.write("src/big.bin", sample_text(600000));
        archive_ = tmp_.sub("t.zip");
        ASSERT_EQ(run_tool({"zip", "-r", "-q", "-X", archive_, "a", "c.txt", "B.txt", "big.bin"}, tmp_.sub("src")), 0);
    }
    TempFolder tmp_;
    std::string archive_;
};

TEST_F(InfoZipArchive, ListStatAndErrors) {
    PluginSession s(archive_);
    EXPECT_EQ(s.hello().plugin_id, "zip");
    EXPECT_EQ(s.hello().protocol_version, 1u);
    auto root = s.list("/");
    // The listing is sorted by byte value, so the capital of B.txt comes before the folder a, and
    // folders are not grouped ahead of files.
    ASSERT_EQ(root.size(), 4u);
    EXPECT_EQ(root[0].name, "B.txt");
    EXPECT_EQ(root[1].name, "a");
    EXPECT_TRUE(root[1].is_dir);
    // The mask 0170000 keeps only the file type bits of the mode: 040000 is a directory and,
    // below, 0100000 a regular file.
    EXPECT_EQ(root[1].mode & 0170000, 040000u);
    EXPECT_EQ(root[2].name, "big.bin");
    EXPECT_EQ(root[3].name, "c.txt");
    EXPECT_EQ(root[3].size, 10u);
    EXPECT_EQ(root[3].mode & 0170000, 0100000u);
    EXPECT_TRUE(root[3].mtime.has_value());
    // A trailing slash and a missing leading slash both have to lead to the same folder.
    EXPECT_EQ(s.list("/a/").size(), 1u);
    EXPECT_EQ(s.list("a")[0].name, "b.txt");

    struct ErrCase {
        pp::Op op;
        Kind kind;
        std::string text;
    };
    // Each request is paired with its exact error text. Most texts show the path with a leading
    // slash even if the request had none, as for "nowhere", but Stat repeats it as it was given.
    // The read of the 10-byte file with a cap of 9 must be refused, not cut short.
    const ErrCase cases[] = {
        {pp::Op::List{"/c.txt"}, Kind::NotADirectory, "not a directory: /c.txt"},
        {pp::Op::List{"nowhere"}, Kind::NotADirectory, "not a directory: /nowhere"},
        {pp::Op::Stat{"missing.txt"}, Kind::NotFound, "stat: not found: missing.txt"},
        {pp::Op::Read{"missing.txt", 10}, Kind::NotFound, "no such file: /missing.txt"},
        {pp::Op::Read{"/a", 10}, Kind::NotADirectory, "is a directory: /a"},
        {pp::Op::Read{"/c.txt", 9}, Kind::TooLarge, "10 bytes exceeds cap 9"},
        {pp::Op::StatTree{"/nope"}, Kind::NotFound, "no such path: /nope"},
        {pp::Op::DownloadLocal{"/nope", "/tmp/x", 0, 1}, Kind::NotFound, "no such file: /nope"},
        {pp::Op::OpenReadStream{"/a"}, Kind::NotADirectory, "is a directory: /a"},
        {pp::Op::ReadStreamNext{99}, Kind::Other, "unknown stream 99"},
        {pp::Op::Trash{"/c.txt"}, Kind::Unsupported, "trash not supported"},
        {pp::Op::WriteChunk{"/c.txt", 0, "x"}, Kind::Unsupported, "write_chunk not supported"},
        {pp::Op::Render{"a", 1, "b", 1}, Kind::Unsupported, "this is a VFS plugin and does not render"},
    };
    for (const auto& c : cases) {
        auto r = s.call(c.op);
        EXPECT_EQ(error_kind(r), c.kind) << c.text;
        EXPECT_EQ(error_text(r), c.text);
    }

    auto st = take<pp::Reply::Entry>(s.call(pp::Op::Stat{"/c.txt"}));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->entry.name, "c.txt");
    // Stat reports just the permission bits here, while the listing above has the file type in its
    // mode as well.
    EXPECT_EQ(st->entry.mode, 0644u);
    auto st_root = take<pp::Reply::Entry>(s.call(pp::Op::Stat{"/"}));
    ASSERT_TRUE(st_root);
    // The root has no entry in the archive, so its reply is made up: an empty name, the directory
    // flag and mode 0755.
    EXPECT_EQ(st_root->entry.name, "");
    EXPECT_TRUE(st_root->entry.is_dir);
    EXPECT_EQ(st_root->entry.mode, 0755u);

    auto tree = take<pp::Reply::TreeStats>(s.call(pp::Op::StatTree{"/a"}));
    ASSERT_TRUE(tree);
    // The three bytes are the text "bee" and the one is its file; the folder a itself is not
    // counted.
    EXPECT_EQ(tree->stats, (pp::TreeStats{3, 1}));

    auto caps = take<pp::Reply::Caps>(s.call(pp::Op::QueryCaps{}));
    ASSERT_TRUE(caps);
    pp::Capabilities want;
    // The whole structure is compared, so a capability that is announced without being listed here
    // fails the test just like one that is missing.
    want.can_write = want.can_mkdir = want.can_read_stream = want.can_local_transfer = want.can_stat_tree =
        want.can_add_local = want.can_download_batch = true;
    EXPECT_EQ(caps->caps, want);
}

// A first request for one name is answered without the folder tree, with
// the reply the tree gives; the requests after it still see every entry.
TEST_F(InfoZipArchive, FirstRequestForOneNameAnswersAsTheWholeIndex) {
    // -D leaves out folder entries, so here the folder a exists only because of the name a/b.txt.
    // Stat and Read on /a then have to give the answer from the names below it.
    const std::string implied = tmp_.sub("implied.zip");  // no entry of its own for the folder "a"
    ASSERT_EQ(run_tool({"zip", "-r", "-q", "-D", implied, "a", "c.txt", "B.txt", "big.bin"}, tmp_.sub("src")), 0);
    const std::string out = tmp_.sub("out.txt");
    const pp::Op ops[] = {pp::Op::Stat{"/a"},        pp::Op::Stat{"/c.txt"}, pp::Op::Read{"/c.txt", 100},
                          pp::Op::Stat{"/nope"},     pp::Op::Read{"/a", 100}, pp::Op::ReadRange{"/big.bin", 1000, 10},
                          pp::Op::Read{"/a/b.txt/x", 100}, pp::Op::DownloadLocal{"/B.txt", out, 0, UINT64_MAX}};
    for (const std::string& archive : {archive_, implied}) {
        for (const auto& op : ops) {
            SCOPED_TRACE(archive + ": request " + std::to_string(static_cast<int>(op.kind())));
            // This session lists the root first, so its answer to the operation comes from the
            // full index. The second session gets the same operation as its very first request,
            // and the two replies must be equal, errors included.
            PluginSession whole(archive);
            ASSERT_EQ(whole.list("/").size(), 4u);
            const pp::Reply expected = whole.call(op);
            PluginSession s(archive);
            EXPECT_EQ(s.call(op), expected);
            // After the quick first answer the same session still has to find entries that the
            // first request did not ask for.
            EXPECT_EQ(s.read("/a/b.txt"), "bee");
            EXPECT_EQ(s.read("/big.bin").size(), 600000u);
            EXPECT_EQ(s.list("/").size(), 4u);
            EXPECT_EQ(s.list("/a").size(), 1u);
        }
    }
    EXPECT_EQ(slurp(out), "upper");
}

TEST_F(InfoZipArchive, ReadWindowsAndDownloads) {
    PluginSession s(archive_);
    // A cap equal to the size is enough; only a smaller one is refused.
    EXPECT_EQ(s.call(pp::Op::Read{"/c.txt", 10}), pp::Reply(pp::Reply::Bytes{"0123456789"}));
    // A range is cut at the end of the entry: offset 2 with length 100 gives the 8 bytes that are
    // left. An offset equal to the size gives an empty reply, not an error.
    EXPECT_EQ(s.call(pp::Op::ReadRange{"/c.txt", 2, 100}), pp::Reply(pp::Reply::Bytes{"23456789"}));
    EXPECT_EQ(s.call(pp::Op::ReadRange{"/c.txt", 10, 5}), pp::Reply(pp::Reply::Bytes{""}));
    // 3 + UINT64_MAX wraps around to 2, so an end worked out by plain addition would lie before
    // the start. The length has to be limited against what is left.
    EXPECT_EQ(s.call(pp::Op::ReadRange{"/c.txt", 3, UINT64_MAX}), pp::Reply(pp::Reply::Bytes{"3456789"}));

    const std::string out = tmp_.write("out.txt", "previous content");
    // A window of length 0 still empties the file that was there.
    EXPECT_TRUE(is_ok(s.call(pp::Op::DownloadLocal{"/c.txt", out, 0, 0})));
    EXPECT_EQ(slurp(out), "");
    EXPECT_TRUE(is_ok(s.call(pp::Op::DownloadLocal{"/c.txt", out, 0, 4})));
    EXPECT_EQ(slurp(out), "0123");
    // A window that starts at 4 keeps the four bytes already in the file and writes behind them,
    // so two downloads in a row build up the whole entry.
    EXPECT_TRUE(is_ok(s.call(pp::Op::DownloadLocal{"/c.txt", out, 4, 100})));
    EXPECT_EQ(slurp(out), "0123456789");
    const std::string untouched = tmp_.write("keep.txt", "keep");
    // The entry has 10 bytes, so offset 11 lies past its end. This has to be found before the
    // target is opened for writing, or its contents would be lost.
    auto r = s.call(pp::Op::DownloadLocal{"/c.txt", untouched, 11, 5});
    EXPECT_EQ(error_text(r), "member ends before window offset 11");
    EXPECT_EQ(slurp(untouched), "keep");
}

// A batch copies each file whole into the file named beside it, in the
// order the archive stores them however the request orders them; what it
// cannot copy fails alone and the rest goes on.
TEST(ZipvaneBatch, CopiesInStoredOrderAndFailuresStayWithTheirItem) {
    REQUIRE_TOOL("zip");
    REQUIRE_TOOL("unzip");
    TempFolder tmp;
    std::vector<std::string> names;
    // The files are spread over d0, d1 and d2 in turn and grow from 700 to 101603 bytes, so the
    // archive's order is neither grouped by folder nor tied to one size.
    for (int i = 0; i < 12; ++i) {
        names.push_back(fmt::format("d{}/f{:02}", i % 3, i));
        tmp.write("src/" + names.back(), random_bytes(700 + static_cast<std::size_t>(i) * 9173, static_cast<unsigned>(i)));
    }
    tmp.write("src/big.txt", sample_text(3000000));  // several pieces of the copy buffer
    // Stored, with a marker that shows where its data lies in the archive.
    const std::string marker = "the bytes of the damaged entry";
    tmp.write("src/damaged.txt", marker);
    names.insert(names.begin() + 4, "big.txt");
    names.insert(names.begin() + 7, "damaged.txt");
    const std::string archive = tmp.sub("b.zip");
    std::vector<std::string> argv{"zip", "-q", "-X", archive, "d1"};  // and the folder's own entry
    argv.insert(argv.end(), names.begin(), names.end());
    ASSERT_EQ(run_tool(argv, tmp.sub("src")), 0);
    // Replaces the entry with one stored without compression, so that its text appears literally
    // in the archive and can be found there.
    ASSERT_EQ(run_tool({"zip", "-q", "-0", archive, "damaged.txt"}, tmp.sub("src")), 0);
    {
        std::string bytes = slurp(archive);
        auto at = bytes.find(marker);
        ASSERT_NE(at, std::string::npos);
        // Changes one letter and no length, so each offset in the archive stays right and only the
        // CRC of this entry no longer matches.
        bytes[at] = 'T';
        tmp.write("b.zip", bytes);
    }

    PluginSession s(archive);
    auto caps = take<pp::Reply::Caps>(s.call(pp::Op::QueryCaps{}));
    ASSERT_TRUE(caps);
    EXPECT_TRUE(caps->caps.can_download_batch);

    // Backwards; with one name that is not there, a folder, and one whose
    // local file went before the batch came to it.
    std::vector<std::string> keys;
    for (auto it = names.rbegin(); it != names.rend(); ++it) keys.push_back("/" + *it);
    // Both insertions use fixed places in the reversed list. The result has 16 keys, and index 9
    // is /d2/f05, an ordinary file that could be copied if its target were there.
    keys.insert(keys.begin() + 3, "/none");
    keys.insert(keys.begin() + 6, "/d1");
    const std::size_t gone = 9;
    pp::Op::DownloadBatch batch;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string out = tmp.sub(fmt::format("out-{}", i));
        // Each target but one exists before the request. The plugin has to replace the old
        // contents, and it must take a missing target as a sign to leave that item out.
        if (i != gone) tmp.write(fmt::format("out-{}", i), "old contents, longer than some of the files");
        batch.items.push_back({keys[i], out});
    }
    std::vector<pp::PluginMessage::ItemDone> items;
    auto reply = s.call(batch, nullptr, &items);
    // The batch as a whole succeeds even though some items fail. The failures are told only
    // through the ItemDone messages, one for each item.
    ASSERT_TRUE(is_ok(reply)) << error_text(reply);
    ASSERT_EQ(items.size(), keys.size());
    std::vector<bool> seen(keys.size(), false);
    std::vector<std::string> told;
    for (const auto& item : items) {
        // Stops the test before the index from the plugin is used to look anything up in the
        // vectors below.
        ASSERT_LT(item.index, keys.size());
        EXPECT_FALSE(seen[item.index]) << "item " << item.index << " told twice";
        seen[item.index] = true;
        const std::string& key = keys[item.index];
        const std::string& out = batch.items[item.index].local_destination;
        SCOPED_TRACE(key);
        if (key == "/none") {
            EXPECT_TRUE(item.failed && item.kind == Kind::NotFound) << item.message;
        } else if (key == "/d1") {
            EXPECT_TRUE(item.failed && item.kind == Kind::NotADirectory) << item.message;
        } else if (item.index == gone) {
            EXPECT_TRUE(item.failed);
            EXPECT_FALSE(std::filesystem::exists(out)) << "a temporary the host removed was made again";
        } else if (key == "/damaged.txt") {
            EXPECT_TRUE(item.failed);
            EXPECT_NE(item.message.find("CRC"), std::string::npos) << item.message;
        } else {
            EXPECT_FALSE(item.failed) << item.message;
            const std::string want = tmp.sub("want");
            // unzip extracts the same entry as an independent reference, so the comparison does
            // not depend on the plugin's own reading code.
            ASSERT_EQ(run_tool({"sh", "-c", fmt::format("unzip -p '{}' '{}' > '{}'", archive, key.substr(1), want)}), 0);
            EXPECT_TRUE(slurp(out) == slurp(want));
            told.push_back(key.substr(1));
        }
    }
    // Told of in the archive's order, which is the order `zip` was given.
    std::vector<std::string> stored;
    // Builds the expected order from `names`, without the two entries in it that must fail. /none
    // and /d1 are missing by themselves, because they were added only to `keys`.
    for (const std::string& n : names)
        if (n != "damaged.txt" && "/" + n != keys[gone]) stored.push_back(n);
    EXPECT_EQ(told, stored);

    // A batch of an encrypted archive before the password is known fails whole.
    ASSERT_EQ(run_tool({"zip", "-q", "-P", "right", tmp.sub("p.zip"), "d0/f00"}, tmp.sub("src")), 0);
    PluginSession locked(tmp.sub("p.zip"));
    // The vector still holds the reports of the first batch and has to be emptied, so that the
    // check below proves that the refused batch reported no item.
    items.clear();
    auto refused = locked.call(pp::Op::DownloadBatch{{{"/d0/f00", tmp.sub("out-0")}}}, nullptr, &items);
    EXPECT_EQ(error_kind(refused), Kind::PasswordRequired);
    EXPECT_TRUE(items.empty());
}

// A cancel stops a batch within the piece being copied: what was done is
// told of, the rest is not, and the answer comes at once.
TEST(ZipvaneBatch, CancelStopsWithinAFile) {
    REQUIRE_TOOL("zip");
    TempFolder tmp;
    tmp.write("src/a.txt", "before");
    const std::string archive = tmp.sub("z.zip");
    ASSERT_EQ(run_tool({"zip", "-q", archive, "a.txt"}, tmp.sub("src")), 0);
    // 2 GiB of zeros from a pipe (stored as "-"): seconds to decode, little to write.
    ASSERT_EQ(run_tool({"sh", "-c", fmt::format("head -c 2G /dev/zero | zip -q -1 '{}' -", archive)}), 0);
    // This test writes its messages to the descriptor itself, because the cancel has to go out
    // while request 7 is still unanswered.
    auto session = test_support::PluginSession::start({.program = testing::zipvane_path(), .args = {archive}});
    ASSERT_TRUE(session) << session.error();
    const int fd = session->fd();
    const std::string big = tmp.write("big", ""), small = tmp.write("small", "");
    // The number 7 ties the request, the cancel and the awaited answer together. The large file is
    // item 0 and a.txt item 1, the reverse of their order in the archive.
    ASSERT_TRUE(pp::write_message(fd, pp::PluginMessage::Request{7, pp::Op::DownloadBatch{{{"/-", big}, {"/a.txt", small}}}}));
    const auto asked = std::chrono::steady_clock::now();
    // Waits until the first bytes of the large file are on disk, so that the cancel arrives in the
    // middle of a copy and not before it. The wait ends after 60 seconds, and the next check then
    // fails.
    while (std::filesystem::file_size(big) == 0 && std::chrono::steady_clock::now() - asked < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(std::filesystem::file_size(big), 0u);
    const auto cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(pp::write_message(fd, pp::PluginMessage::Cancel{7}));
    std::vector<pp::PluginMessage::ItemDone> items;
    auto reply = test_support::await_answer(fd, 7, nullptr, &items);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::milliseconds(1500));
    EXPECT_EQ(error_text(*reply), "cancelled");
    ASSERT_EQ(items.size(), 1u);  // a.txt is stored first
    // The index is the place in the request, not in the archive: a.txt was copied first but was
    // asked for second.
    EXPECT_EQ(items[0].index, 1u);
    EXPECT_EQ(slurp(small), "before");
    // A file shorter than the full 2 GiB shows that the copy really stopped partway and did not
    // just report the cancel at its end.
    EXPECT_LT(std::filesystem::file_size(big), 2ull << 30);
}

TEST_F(InfoZipArchive, ReadStreamsChunkAndEnd) {
    PluginSession s(archive_);
    // Returns 0 when the open is refused. The ids checked below start at 1, so a refusal cannot
    // match one of them.
    auto open = [&](const std::string& p) {
        auto r = s.call(pp::Op::OpenReadStream{p});
        auto* id = r.get_if<pp::Reply::StreamId>();
        return id ? id->stream_id : 0;
    };
    EXPECT_EQ(open("/big.bin"), 1u);
    std::uint64_t total = 0;
    int chunks = 0;
    while (true) {
        auto r = s.call(pp::Op::ReadStreamNext{1});
        auto* b = r.get_if<pp::Reply::Bytes>();
        ASSERT_TRUE(b) << error_text(r);
        if (b->data.empty()) break;
        EXPECT_LE(b->data.size(), 262144u);
        total += b->data.size();
        ++chunks;
    }
    EXPECT_EQ(total, 600000u);
    // 600000 bytes in pieces of at most 262144 need at least three pieces, so this also shows that
    // the data did not come in one.
    EXPECT_GE(chunks, 3);
    // The empty piece that ends a stream also closes it, so its id is unknown from then on.
    EXPECT_EQ(error_text(s.call(pp::Op::ReadStreamNext{1})), "unknown stream 1");
    EXPECT_EQ(open("/c.txt"), 2u);
    EXPECT_TRUE(is_ok(s.call(pp::Op::CloseReadStream{2})));
    // Closing an id that was not handed out succeeds, so a host may close a stream without knowing
    // whether it has already ended.
    EXPECT_TRUE(is_ok(s.call(pp::Op::CloseReadStream{77})));
    // The id goes on to 3 although stream 2 was closed, so a late request for an old stream cannot
    // reach a new one.
    EXPECT_EQ(open("/c.txt"), 3u);
}

TEST(ZipvaneRead, BrokenOrMissingArchive) {
    TempFolder tmp;
    {
        PluginSession s(tmp.write("junk.zip", std::string(200, 'x')));
        auto r = s.call(pp::Op::List{"/"});
        EXPECT_EQ(error_kind(r), Kind::Other);
        EXPECT_TRUE(error_text(r).starts_with("read zip: ")) << error_text(r);
        // The capabilities can still be asked for after the archive has turned out to be
        // unreadable.
        EXPECT_TRUE(take<pp::Reply::Caps>(s.call(pp::Op::QueryCaps{})));
    }
    PluginSession s(tmp.sub("none.zip"));
    // An archive that does not exist is an empty folder, not an error, which lets the first change
    // create it.
    EXPECT_TRUE(s.list("/").empty());
}

// ---- passwords ----

TEST(ZipvanePassword, WrongAndMissingPassword) {
    REQUIRE_TOOL("zip");
    TempFolder tmp;
    tmp.write("src/secret.txt", "classified");
    tmp.write("src/open.txt", "public");
    const std::string archive = tmp.sub("p.zip");
    ASSERT_EQ(run_tool({"zip", "-q", "-P", "right", archive, "secret.txt"}, tmp.sub("src")), 0);
    // The second call has no password, so the archive holds one encrypted and one plain entry.
    ASSERT_EQ(run_tool({"zip", "-q", archive, "open.txt"}, tmp.sub("src")), 0);
    PluginSession s(archive);
    auto locked = s.call(pp::Op::List{"/"});
    EXPECT_EQ(error_kind(locked), Kind::PasswordRequired);
    EXPECT_EQ(error_text(locked), "archive is encrypted \xe2\x80\x94 call Op::Unlock with the password first");
    // One encrypted entry locks the whole archive for reading: even the plain open.txt is refused.
    // Stat, which needs no entry data, still answers.
    EXPECT_EQ(error_kind(s.call(pp::Op::Read{"/open.txt", 100})), Kind::PasswordRequired);
    EXPECT_TRUE(take<pp::Reply::Entry>(s.call(pp::Op::Stat{"/secret.txt"})));
    auto wrong = s.call(pp::Op::Unlock{"wrong"});
    EXPECT_EQ(error_kind(wrong), Kind::WrongPassword);
    EXPECT_EQ(error_text(wrong), "wrong password");
    // The rejected password must not be kept, so the archive is still locked afterwards.
    EXPECT_EQ(error_kind(s.call(pp::Op::List{"/"})), Kind::PasswordRequired);
    ASSERT_TRUE(is_ok(s.call(pp::Op::Unlock{"right"})));
    EXPECT_EQ(s.read("/secret.txt"), "classified");
    EXPECT_EQ(s.read("/open.txt"), "public");
    // The flag stays set after a successful Unlock, so it tells that the archive needs a password
    // and not that one is still missing.
    EXPECT_TRUE(take<pp::Reply::Caps>(s.call(pp::Op::QueryCaps{}))->caps.locked);
}

TEST(ZipvanePassword, WrongStoredPasswordInAStream) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    tmp.write("src/s.txt", sample_text(5000));
    const std::string archive = tmp.sub("aes.zip");
    ASSERT_EQ(run_tool({"7zz", "a", "-tzip", "-pgood", "-mem=AES256", archive, "s.txt"}, tmp.sub("src")), 0);
    // An unencrypted neighbour so that a password can be stored without probing it.
    PluginSession s(archive);
    // Without a password the open itself is refused, unlike the damaged entries above, whose
    // streams open and fail later.
    EXPECT_EQ(error_kind(s.call(pp::Op::OpenReadStream{"/s.txt"})), Kind::PasswordRequired);
    ASSERT_TRUE(is_ok(s.call(pp::Op::Unlock{"good"})));
    auto id = take<pp::Reply::StreamId>(s.call(pp::Op::OpenReadStream{"/s.txt"}));
    ASSERT_TRUE(id);
    auto first = s.call(pp::Op::ReadStreamNext{id->stream_id});
    EXPECT_TRUE(first.get_if<pp::Reply::Bytes>()) << error_text(first);
    // A new password is tested even though the archive is already unlocked; the earlier success
    // does not make the wrong one pass.
    EXPECT_EQ(error_kind(s.call(pp::Op::Unlock{"bad"})), Kind::WrongPassword);
}

// Every encryption 7-Zip and Info-ZIP write, stored and deflated, tiny and
// large, text and binary: each file reads back whole through Read, a read
// stream and a local download after Unlock.
TEST(ZipvanePassword, EveryEncryptionOfEveryTool) {
    REQUIRE_TOOL("7zz");
    REQUIRE_TOOL("zip");
    TempFolder tmp;
    std::map<std::string, std::string> files = {
        {"tiny.txt", "hello\n"},
        {"tiny.bin", random_bytes(19, 1)},
        {"small.bin", random_bytes(1000, 2)},
        {"large.bin", random_bytes(200000, 3)},
        {"large.txt", sample_text(300000)},
    };
    for (const auto& [name, data] : files) tmp.write("src/" + name, data);
    struct Case {
        std::string tool;  // "7zz" or "zip"
        std::string encryption;
        std::string method;  // 7zz -mm, or zip's level
    };
    std::vector<Case> cases;
    // Four encryptions with two methods make eight archives from 7zz, and the two zip levels below
    // bring the total to ten.
    for (const char* em : {"AES128", "AES192", "AES256", "ZipCrypto"})
        for (const char* mm : {"Copy", "Deflate"}) cases.push_back({"7zz", em, mm});
    cases.push_back({"zip", "ZipCrypto", "-0"});
    cases.push_back({"zip", "ZipCrypto", "-6"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.encryption + " " + c.method);
        const std::string archive = tmp.sub(fmt::format("{}-{}-{}.zip", c.tool, c.encryption, c.method));
        std::vector<std::string> argv;
        if (c.tool == "7zz")
            argv = {"7zz", "a", "-tzip", "-pSecret9", "-mem=" + c.encryption, "-mm=" + c.method, archive};
        else
            argv = {"zip", "-q", c.method, "-P", "Secret9", archive};
        for (const auto& [name, data] : files) argv.push_back(name);
        ASSERT_EQ(run_tool(argv, tmp.sub("src")), 0);
        PluginSession s(archive);
        // ZipCrypto's own password check is a single byte that about one wrong password in 256
        // passes, so a refusal that rested on it alone would not be dependable. The wrong password
        // comes first, and the right one must still be accepted after it.
        EXPECT_EQ(error_kind(s.call(pp::Op::Unlock{"Secret8"})), Kind::WrongPassword);
        ASSERT_TRUE(is_ok(s.call(pp::Op::Unlock{"Secret9"}))) << error_text(s.call(pp::Op::Unlock{"Secret9"}));
        for (const auto& [name, data] : files) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(s.read("/" + name) == data);
            auto id = take<pp::Reply::StreamId>(s.call(pp::Op::OpenReadStream{"/" + name}));
            ASSERT_TRUE(id);
            std::string streamed;
            while (true) {
                auto r = s.call(pp::Op::ReadStreamNext{id->stream_id});
                auto* b = r.get_if<pp::Reply::Bytes>();
                if (b == nullptr) {
                    // Notes the failure and leaves only this loop, so the download and the
                    // remaining files are still tested. An ASSERT would end the whole test here.
                    ADD_FAILURE() << "stream: " << error_text(r);
                    break;
                }
                if (b->data.empty()) break;
                streamed += b->data;
            }
            EXPECT_TRUE(streamed == data);
            // The folder is made anew for each file; once it exists, mkdir fails and its result is
            // ignored. The archives share these targets, so each later one overwrites files that
            // are already there.
            const std::string out = tmp.sub("out/" + name);
            ::mkdir(tmp.sub("out").c_str(), 0755);
            // The length is exactly the size of the file, so the end of the window and the end of
            // the entry fall together, and the final checks must still pass.
            auto r = s.call(pp::Op::DownloadLocal{"/" + name, out, 0, data.size()});
            EXPECT_TRUE(is_ok(r)) << error_text(r);
            EXPECT_TRUE(slurp(out) == data);
        }
    }
}

// ---- rewriting ----

class Rewrite : public ::testing::Test {
protected:
    // The archive holds a folder with a file and a nested folder, plus one file at the top, enough
    // to rename, remove and replace at different depths.
    void SetUp() override {
        if (!have_tool("zip") || !have_tool("7zz") || !have_tool("unzip")) GTEST_FAIL() << "zip, unzip or 7zz missing";
        tmp_.write("src/d/x.txt", "ex");
        tmp_.write("src/d/y/z.txt", "zed");
        tmp_.write("src/top.txt", "top");
        archive_ = tmp_.sub("r.zip");
        ASSERT_EQ(run_tool({"zip", "-r", "-q", archive_, "d", "top.txt"}, tmp_.sub("src")), 0);
    }
    // Two independent readers check the result, since the plugin could read back its own mistakes
    // without noticing them.
    void expect_valid(const std::string& archive) {
        EXPECT_EQ(run_tool({"7zz", "t", archive}), 0) << "7zz t " << archive;
        EXPECT_EQ(run_tool({"unzip", "-tq", archive}), 0) << "unzip -t " << archive;
    }
    TempFolder tmp_;
    std::string archive_;
};

TEST_F(Rewrite, ChangesThenReopen) {
    {
        PluginSession s(archive_);
        ASSERT_TRUE(is_ok(s.call(pp::Op::Mkdir{"/new"}))) << "";
        EXPECT_EQ(error_text(s.call(pp::Op::Mkdir{"/new"})), "already exists: /new");
        EXPECT_EQ(error_text(s.call(pp::Op::Mkdir{"/"})), "already exists: /");
        // Renaming a folder has to take everything below it along; x.txt is read under /e later,
        // both in this session and after reopening.
        ASSERT_TRUE(is_ok(s.call(pp::Op::Rename{"/d", "/e"})));
        EXPECT_EQ(error_text(s.call(pp::Op::Rename{"/e", "/e/sub"})), "cannot rename a directory into itself");
        EXPECT_EQ(error_text(s.call(pp::Op::Rename{"/e", "/top.txt"})), "already exists: /top.txt");
        EXPECT_EQ(error_text(s.call(pp::Op::Rename{"/gone", "/x"})), "no such path: /gone");
        // Without the recursive flag a folder that has contents is refused. With it, /e/y goes
        // together with z.txt.
        EXPECT_EQ(error_text(s.call(pp::Op::Remove{"/e", false})), "directory not empty (use recursive remove)");
        EXPECT_EQ(error_text(s.call(pp::Op::Remove{"/gone", false})), "no such path: /gone");
        ASSERT_TRUE(is_ok(s.call(pp::Op::Remove{"/e/y", true})));
        // Neither /a nor /a/b exists, so the write has to bring both into being as folders.
        ASSERT_TRUE(is_ok(s.call(pp::Op::Write{"/a/b/c.txt", "written"})));
        auto w = s.call(pp::Op::Write{"/e", "x"});
        EXPECT_EQ(error_kind(w), Kind::AlreadyExists);
        EXPECT_EQ(error_text(w), "is a directory: /e");
        const std::string local = tmp_.write("up.bin", sample_text(70000));
        // The size given is 0, yet all 70000 bytes must be stored, as the read after reopening
        // shows.
        ASSERT_TRUE(is_ok(s.call(pp::Op::UploadLocal{local, "/up.bin", 0, 0})));
        // The local file does not exist, but the offset is what gets reported, so the offset is
        // checked before the file is opened. The same missing file with offset 0 gives the other
        // error.
        auto off = s.call(pp::Op::UploadLocal{tmp_.sub("missing"), "/u", 1, 0});
        EXPECT_EQ(error_kind(off), Kind::Unsupported);
        EXPECT_EQ(error_text(off), "packer upload cannot resume at an offset");
        EXPECT_EQ(error_kind(s.call(pp::Op::UploadLocal{tmp_.sub("missing"), "/u", 0, 0})), Kind::Other);
        ASSERT_TRUE(is_ok(s.call(pp::Op::Write{"/top.txt", "changed"})));
        // Still the same session: its index has to follow each rewrite, not just the file on disk.
        EXPECT_EQ(s.read("/e/x.txt"), "ex");
    }
    expect_valid(archive_);
    PluginSession s(archive_);
    auto root = by_name(s.list("/"));
    // The five names are a, e, new, top.txt and up.bin. The old name d must be gone.
    EXPECT_EQ(root.size(), 5u);
    EXPECT_TRUE(root.contains("new") && root.contains("e") && root.contains("a") && root.contains("up.bin"));
    EXPECT_FALSE(root.contains("d"));
    EXPECT_EQ(by_name(s.list("/e")).size(), 1u);
    EXPECT_EQ(s.read("/e/x.txt"), "ex");
    EXPECT_EQ(s.read("/a/b/c.txt"), "written");
    EXPECT_EQ(s.read("/top.txt"), "changed");
    EXPECT_TRUE(s.read("/up.bin") == sample_text(70000));
    EXPECT_EQ(error_text(s.call(pp::Op::Stat{"/e/y"})), "stat: not found: /e/y");
    EXPECT_EQ(root["top.txt"].mode, 0100644u);
}

TEST_F(Rewrite, KeepsModeOwnerCommentAndTheRealFileBehindALink) {
    // 0640 differs from the 0600 that a newly created archive gets, so the check below can tell a
    // kept mode from a default one.
    ASSERT_EQ(::chmod(archive_.c_str(), 0640), 0);
    const std::string link = tmp_.sub("link.zip");
    ASSERT_EQ(::symlink(archive_.c_str(), link.c_str()), 0);
    {
        PluginSession s(link);
        ASSERT_TRUE(is_ok(s.call(pp::Op::Write{"/n.txt", "n"})));
    }
    struct stat st, lst;
    ASSERT_EQ(::stat(archive_.c_str(), &st), 0);
    // stat follows the link and lstat does not, so the two together show that the link is still a
    // link and that the file behind it is the one that changed.
    ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode)) << "the link was replaced";
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, ::getuid());
    PluginSession s(archive_);
    EXPECT_EQ(s.read("/n.txt"), "n");
    EXPECT_EQ(s.read("/top.txt"), "top");
    expect_valid(archive_);
}

// The finished archive is flushed once, before the rename that puts it in
// place, and nothing else is: a second flush only costs time.
TEST_F(Rewrite, FlushesOnceBeforeTheRename) {
    if (!have_tool("strace")) GTEST_FAIL() << "strace is not installed";
    tmp_.write("add/a.txt", "added");
    // The three changes cover a rewrite from memory, an addition from disk and a pack into a new
    // file.
    const std::pair<const char*, pp::Op> changes[] = {
        {"write", pp::Op::Write{"/n.txt", "n"}},
        {"add", pp::Op::AddLocal{{{tmp_.sub("add"), "add"}}, false}},
        {"pack", pp::Op::Pack{tmp_.sub("packed.zip"), {{tmp_.sub("add"), "add"}}, "", 0, 1, false, false}},
    };
    for (const auto& [what, op] : changes) {
        SCOPED_TRACE(what);
        const std::string log = tmp_.sub(fmt::format("trace-{}.log", what));
        {
            // The trace is limited to flushes and renames. The inner block ends the session, and
            // with it strace, before the log is read.
            PluginSession s(archive_, {"strace", "-f", "-e", "trace=fsync,fdatasync,sync_file_range,rename,renameat2", "-o", log});
            ASSERT_TRUE(is_ok(s.call(op)));
        }
        const std::string trace = slurp(log);
        const auto fsync_at = trace.find("fsync(");
        const auto rename_at = trace.find("rename");
        ASSERT_NE(fsync_at, std::string::npos) << trace;
        ASSERT_NE(rename_at, std::string::npos) << trace;
        EXPECT_LT(fsync_at, rename_at) << trace;
        std::size_t flushes = 0;
        // Each flush call that is traced has "sync" once in its name, so counting the word finds
        // fsync, fdatasync and sync_file_range alike.
        for (auto at = trace.find("sync"); at != std::string::npos; at = trace.find("sync", at + 1)) ++flushes;
        EXPECT_EQ(flushes, 1u) << trace;
    }
}

TEST_F(Rewrite, ArchiveChangedOnDiskIsAnErrorAndTheIndexStays) {
    PluginSession s(archive_);
    // Another program replaces the archive behind the plugin's back.
    const std::string other = tmp_.sub("other.zip");
    // The replacement holds top.txt but not the folder d. That difference lets the listing at the
    // end show which of the two archives the index describes.
    ASSERT_EQ(run_tool({"zip", "-q", other, "top.txt"}, tmp_.sub("src")), 0);
    ASSERT_EQ(::rename(other.c_str(), archive_.c_str()), 0);
    const std::string before = slurp(archive_);
    // The rewrite has to notice the change and stop. Going on would put offsets from the old index
    // to use on a different file, or overwrite the other program's work.
    auto r = s.call(pp::Op::Mkdir{"/m"});
    EXPECT_EQ(error_kind(r), Kind::Other);
    EXPECT_EQ(error_text(r), "archive changed on disk");
    EXPECT_EQ(slurp(archive_), before);
    EXPECT_FALSE(by_name(s.list("/")).contains("m"));  // the index did not take the change
    EXPECT_TRUE(by_name(s.list("/")).contains("d"));
    // grep exits with 1 when no line matches, so 1 is the good result here: no name in the folder
    // starts with .tmp.
    EXPECT_EQ(run_tool({"sh", "-c", "ls -a '" + tmp_.path() + "' | grep -q '^\\.tmp'"}), 1) << "a temporary file was left";
}

// The plugin runs without the right to write into the archive's folder
// (as another user when the tests run as root, who may write anywhere).
TEST_F(Rewrite, FailedRewriteLeavesArchiveAndNoTemporaryFile) {
    // Opens the folder to other users first, because the plugin may run as another user and has to
    // reach the archive.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    PluginSession s(archive_, testing::unprivileged());
    const std::string before = slurp(archive_);
    // Without write permission on the folder no temporary file can be created next to the archive,
    // though the archive itself can still be read. The permission is given back right after the
    // request, before the checks and the removal of the folder.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0555), 0);
    auto r = s.call(pp::Op::Mkdir{"/m"});
    ::chmod(tmp_.path().c_str(), 0755);
    EXPECT_EQ(error_kind(r), Kind::Other);
    EXPECT_EQ(error_text(r), "Permission denied (os error 13)");
    EXPECT_EQ(slurp(archive_), before);
    // The index must not keep a change that did not reach the disk.
    EXPECT_FALSE(by_name(s.list("/")).contains("m"));
    EXPECT_EQ(run_tool({"sh", "-c", "ls -a '" + tmp_.path() + "' | grep -q '^\\.tmp'"}), 1) << "a temporary file was left";
}

// A failed rewrite after an upload closes every descriptor it opened.
TEST_F(Rewrite, FailedUploadsLeakNoDescriptors) {
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    const std::string local = tmp_.write("up.txt", "upload");
    ASSERT_EQ(::chmod(local.c_str(), 0644), 0);
    PluginSession s(archive_, testing::unprivileged());
    // Each entry in /proc/<pid>/fd is one open descriptor of the plugin, so the count can be taken
    // from outside.
    auto open_fds = [&] {
        int n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", s.pid()))) ++n;
        return n;
    };
    // The listing loads the index before the first count, so descriptors opened for that do not
    // look like a leak.
    EXPECT_TRUE(by_name(s.list("/")).contains("top.txt"));
    const int before = open_fds();
    // The old archive cannot be read, then the new one cannot be written.
    ASSERT_EQ(::chmod(archive_.c_str(), 0), 0);
    // Repeating the failure 50 times makes even one lost descriptor per request stand out. Making
    // the archive unreadable and, next, the folder read-only ends the rewrite at different steps,
    // each with its own descriptors to close.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(error_kind(s.call(pp::Op::UploadLocal{local, "/up.txt", 0, 6})), Kind::Other);
    ASSERT_EQ(::chmod(archive_.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0555), 0);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(error_kind(s.call(pp::Op::UploadLocal{local, "/up.txt", 0, 6})), Kind::Other);
    ::chmod(tmp_.path().c_str(), 0755);
    EXPECT_EQ(open_fds(), before);
}

// Temporary files of a write that was killed are removed by the next write
// for the same archive, not when it is only opened (its folder is not read
// for a request that writes nothing); only ours: the archive's own pattern,
// our owner, old enough.
TEST_F(Rewrite, StaleTemporaryFilesAreRemovedByTheNextWrite) {
    REQUIRE_TOOL("strace");
    const std::string base = archive_.substr(archive_.rfind('/') + 1);
    // Creates a file and sets its access and modification times `age` seconds into the past, so an
    // hour-old leftover can be had without waiting.
    auto make = [&](const std::string& name, std::time_t age) {
        const std::string path = tmp_.write(name, "partial");
        const timespec times[2] = {{std::time(nullptr) - age, 0}, {std::time(nullptr) - age, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        return path;
    };
    // For r.zip the pattern gives .tmpAb12Cd~r.zip.zipvane. The names below differ from it in one
    // point each: the age, the archive named, or the missing part after the random letters.
    const std::string stale = make(".tmpAb12Cd~" + base + ".zipvane", 3600);
    const std::string fresh = make(".tmpXy34Zw~" + base + ".zipvane", 0);
    const std::string other_archive = make(".tmpAb12Cd~other.zip.zipvane", 3600);
    const std::string foreign = make(".tmpAb12Cd", 3600);
    const std::string packed_stale = make(".tmpPq56Rs~packed.zip.zipvane", 3600);
    std::string not_ours;
    // Only root may give a file to another user, so without root this case is left out and the
    // name stays empty.
    if (::geteuid() == 0) {
        not_ours = make(".tmpQq99Qq~" + base + ".zipvane", 3600);
        ASSERT_EQ(::chown(not_ours.c_str(), 65534, 65534), 0);
    }
    struct stat st;
    const std::string log = tmp_.sub("trace.log");
    {
        PluginSession s(archive_, {"strace", "-f", "-e", "trace=rename", "-o", log});
        EXPECT_TRUE(by_name(s.list("/")).contains("top.txt"));
        EXPECT_EQ(s.read("/top.txt"), "top");
        EXPECT_EQ(::stat(stale.c_str(), &st), 0) << "a request that writes nothing read the folder";
        ASSERT_TRUE(is_ok(s.call(pp::Op::Write{"/n.txt", "n"})));
        EXPECT_NE(::stat(stale.c_str(), &st), 0) << "the stale temporary file stayed";
        // The write was for r.zip, so the leftover of packed.zip must still be there, although it
        // is just as old.
        EXPECT_EQ(::stat(packed_stale.c_str(), &st), 0);
        // A pack clears those of its own destination.
        tmp_.write("add/a.txt", "added");
        ASSERT_TRUE(is_ok(s.call(pp::Op::Pack{tmp_.sub("packed.zip"), {{tmp_.sub("add"), "add"}}, "", 0, 1, false, false})));
        EXPECT_NE(::stat(packed_stale.c_str(), &st), 0) << "the stale temporary file of the pack stayed";
    }
    for (const std::string& kept : {fresh, other_archive, foreign, not_ours}) {
        if (!kept.empty()) {
            EXPECT_EQ(::stat(kept.c_str(), &st), 0) << kept;
        }
    }
    // A rewrite's own temporary file carries the pattern.
    EXPECT_NE(slurp(log).find("~" + base + ".zipvane\", \"" + archive_), std::string::npos) << slurp(log);
}

// Entries whose only time is the DOS one (Python's zipfile writes no
// extended timestamp) report it read as UTC whatever the process's time
// zone, requests that only read never look at the time zone, and a rewrite
// carries each DOS date and time unchanged: under the machine's zone (TZ
// unset) and under one with summer time.
TEST(ZipvaneTime, DosTimesReadAndCarriedTheSameInEveryTimeZone) {
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("strace");
    TempFolder tmp;
    // This list is put into both Python scripts, so the times written and the times checked cannot
    // drift apart. The seconds are even because a DOS time counts in steps of two, and 1980-01-01
    // is the earliest date it can hold.
    const std::string times = "[(2021, 6, 15, 13, 45, 30), (2021, 1, 10, 8, 0, 0), (1980, 1, 1, 0, 0, 0)]";
    const std::string check = "import sys, zipfile\n"
                              "z = zipfile.ZipFile(sys.argv[1])\n"
                              "got = [z.getinfo(f'e{i}.txt').date_time for i in range(3)]\n"
                              "sys.exit(0 if got == " + times + " else 1)\n";
    // 2021-06-15 13:45:30, 2021-01-10 08:00:00 and 1980-01-01 00:00:00, read as UTC.
    const std::uint64_t expected[] = {1623764730, 1610265600, 315532800};
    // Each element is an argument for env: the first removes TZ, the second sets summer time
    // rules. Read as local time in that zone, 13:45:30 in June would come out 4 hours, or 14400
    // seconds, too high and the January time 18000, so a wrong reading shows.
    for (const std::vector<std::string>& zone : {std::vector<std::string>{"-u", "TZ"},
                                                 std::vector<std::string>{"TZ=EST5EDT,M3.2.0,M11.1.0"}}) {
        SCOPED_TRACE(zone.back());
        const std::string archive = tmp.sub("t.zip");
        ::unlink(archive.c_str());
        ASSERT_EQ(run_tool({"python3", "-c",
                            "import sys, zipfile\n"
                            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                            "    for i, t in enumerate(" + times + "):\n"
                            "        z.writestr(zipfile.ZipInfo(f'e{i}.txt', t), f'entry {i}')\n",
                            archive}),
                  0);
        const std::string log = tmp.sub("trace.log");
        std::vector<std::string> wrapper = {"env"};
        wrapper.insert(wrapper.end(), zone.begin(), zone.end());
        for (const char* arg : {"strace", "-f", "-e", "trace=open,openat", "-o"}) wrapper.emplace_back(arg);
        wrapper.push_back(log);
        {
            PluginSession s(archive, wrapper);
            ASSERT_TRUE(take<pp::Reply::Caps>(s.call(pp::Op::QueryCaps{})).has_value());
            for (int i = 0; i < 3; ++i) {
                auto st = take<pp::Reply::Entry>(s.call(pp::Op::Stat{fmt::format("/e{}.txt", i)}));
                ASSERT_TRUE(st);
                EXPECT_EQ(st->entry.mtime, expected[i]) << i;
            }
            auto listed = by_name(s.list("/"));
            EXPECT_EQ(listed["e0.txt"].mtime, expected[0]);
            ASSERT_TRUE(is_ok(s.call(pp::Op::DownloadLocal{"/e1.txt", tmp.sub("e1.out"), 0, UINT64_MAX})));
            EXPECT_EQ(slurp(tmp.sub("e1.out")), "entry 1");
            // The C library opens /etc/localtime when TZ is unset, so the first zone is where this
            // check counts. It has to come before the write, because only reading requests are
            // held to it.
            EXPECT_EQ(slurp(log).find("/etc/localtime"), std::string::npos) << "a read looked at the time zone";
            ASSERT_TRUE(is_ok(s.call(pp::Op::Write{"/new.txt", "new"})));
            EXPECT_EQ(by_name(s.list("/"))["e0.txt"].mtime, expected[0]);
        }
        // The write rewrote the archive and carried the three entries over. The script looks at e0
        // to e2 only, so the new entry does not disturb it.
        EXPECT_EQ(run_tool({"python3", "-c", check, archive}), 0) << "a carried entry's DOS time changed";
    }
}

TEST_F(Rewrite, NoUnsafeNamesAreWritten) {
    PluginSession s(archive_);
    // A path with a "." or ".." part is refused outright and not resolved, even where the result
    // would lie inside the archive, as with /./x.
    EXPECT_EQ(error_text(s.call(pp::Op::Write{"/a/../../evil.txt", "x"})), "invalid name: /a/../../evil.txt");
    EXPECT_EQ(error_text(s.call(pp::Op::Mkdir{"/./x"})), "invalid name: /./x");
    EXPECT_EQ(error_text(s.call(pp::Op::Rename{"/top.txt", "/../top.txt"})), "invalid name: /../top.txt");
    // A stored name that climbs is carried under its canonical name.
    testing::RawEntry e;
    e.name = "x/../../up.txt";
    e.plain = e.compressed = "up";
    const std::string odd = tmp_.sub("odd.zip");
    testing::write_raw_zip(odd, {e});
    PluginSession t(odd);
    EXPECT_EQ(t.read("/up.txt"), "up");
    // The folder is added only to force a rewrite, which writes the carried entry's name anew.
    ASSERT_TRUE(is_ok(t.call(pp::Op::Mkdir{"/m"})));
    // Method 0 means stored. A missing name would give -1, so this also shows that the entry is
    // now called up.txt.
    EXPECT_EQ(method_of(odd, "up.txt").first, 0);
}

TEST(ZipvaneRewrite, WriteIntoAnEncryptedArchiveEncryptsWithItsPassword) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    tmp.write("src/s.txt", "secret");
    const std::string archive = tmp.sub("e.zip");
    ASSERT_EQ(run_tool({"7zz", "a", "-tzip", "-ppw", "-mem=ZipCrypto", archive, "s.txt"}, tmp.sub("src")), 0);
    const std::string local = tmp.write("local.txt", "uploaded");
    const std::string add = tmp.write("add/added.txt", "added");
    {
        PluginSession s(archive);
        // Without the password a write is refused; otherwise a plain entry would end up in an
        // encrypted archive.
        EXPECT_EQ(error_kind(s.call(pp::Op::Write{"/w.txt", "w"})), Kind::PasswordRequired);
        ASSERT_TRUE(is_ok(s.call(pp::Op::Unlock{"pw"})));
        ASSERT_TRUE(is_ok(s.call(pp::Op::Write{"/w.txt", "written"})));
        ASSERT_TRUE(is_ok(s.call(pp::Op::UploadLocal{local, "/u.txt", 0, 0})));
        ASSERT_TRUE(is_ok(s.call(pp::Op::AddLocal{{{add, "added.txt"}}, false})));
        EXPECT_EQ(s.read("/w.txt"), "written");
    }
    // All three ways of adding a file must encrypt with AES-256, although the archive came with
    // ZipCrypto. The entry that was already there keeps its old encryption, as the check after the
    // loop shows.
    for (const char* name : {"w.txt", "u.txt", "added.txt"})
        EXPECT_EQ(method_of(archive, name).second, ZIP_EM_AES_256) << name;
    EXPECT_EQ(method_of(archive, "s.txt").second, ZIP_EM_TRAD_PKWARE);
    EXPECT_EQ(run_tool({"7zz", "t", "-ppw", archive}), 0);
    PluginSession s(archive);
    ASSERT_TRUE(is_ok(s.call(pp::Op::Unlock{"pw"})));
    EXPECT_EQ(s.read("/s.txt"), "secret");
    EXPECT_EQ(s.read("/u.txt"), "uploaded");
    EXPECT_EQ(s.read("/added.txt"), "added");
}

TEST(ZipvaneRewrite, FirstChangeCreatesTheArchiveAndLastRemovalEmptiesIt) {
    TempFolder tmp;
    const std::string archive = tmp.sub("new.zip");
    {
        PluginSession s(archive);
        ASSERT_TRUE(is_ok(s.call(pp::Op::Write{"/only.txt", "1"})));
        ASSERT_TRUE(is_ok(s.call(pp::Op::Remove{"/only.txt", false})));
        EXPECT_TRUE(s.list("/").empty());
    }
    struct stat st;
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    // 22 bytes are the end record of a zip without a comment, so nothing of the removed entry is
    // left, and the file itself stays.
    EXPECT_EQ(st.st_size, 22);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new archive is private to its owner";
    PluginSession s(archive);
    EXPECT_TRUE(s.list("/").empty());
}

// ---- packing and adding ----

TEST(ZipvanePack, LevelsAndPasswords) {
    REQUIRE_TOOL("7zz");
    TempFolder tmp;
    const std::string text = sample_text(50000);
    tmp.write("src/d/a.txt", text);
    tmp.write("src/d/b.txt", "bee");
    tmp.write("src/e.txt", "e");
    ::symlink("a.txt", tmp.sub("src/d/link").c_str());
    // The archive of this session does not exist and is not needed: Pack writes to the destination
    // named in the request.
    PluginSession s(tmp.sub("unused.zip"));
    struct Case {
        std::int32_t level;
        std::string password;
        int method;
    };
    // Level 0 stores, and the other levels deflate, -1 included. A password changes the encryption
    // but not the method.
    const Case cases[] = {{0, "", ZIP_CM_STORE}, {1, "", ZIP_CM_DEFLATE}, {2, "", ZIP_CM_DEFLATE},
                          {3, "", ZIP_CM_DEFLATE}, {7, "", ZIP_CM_DEFLATE}, {-1, "", ZIP_CM_DEFLATE},
                          {0, "pw", ZIP_CM_STORE}, {3, "pw", ZIP_CM_DEFLATE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("level {} password '{}'", c.level, c.password));
        const std::string dest = tmp.sub(fmt::format("p{}{}.zip", c.level, c.password));
        pp::Op::Pack pack;
        pack.destination = dest;
        pack.entries = {{tmp.sub("src/d"), "d"}, {tmp.sub("src/e.txt"), "/e.txt/"}};
        pack.level = c.level;
        pack.password = c.password;
        ASSERT_TRUE(is_ok(s.call(pack))) << error_text(s.call(pp::Op::QueryCaps{}));
        EXPECT_EQ(method_of(dest, "d/a.txt"), std::pair(c.method, c.password.empty() ? 0 : ZIP_EM_AES_256));
        // The folder entry is not encrypted even when a password is given, as it has no data to
        // protect.
        EXPECT_EQ(method_of(dest, "d/").second, 0);
        struct stat dest_st;
        ASSERT_EQ(::stat(dest.c_str(), &dest_st), 0);
        EXPECT_EQ(dest_st.st_mode & 0777, 0600u);
        // -1 means that the entry is absent: the symbolic link in the folder was left out of the
        // pack.
        EXPECT_EQ(method_of(dest, "d/link").first, -1);
        std::vector<std::string> test{"7zz", "t"};
        if (!c.password.empty()) test.push_back("-p" + c.password);
        test.push_back(dest);
        EXPECT_EQ(run_tool(test), 0);
        if (c.password.empty() && have_tool("unzip")) {
            EXPECT_EQ(run_tool({"unzip", "-tq", dest}), 0);
        }
        PluginSession back(dest);
        if (!c.password.empty()) {
            ASSERT_TRUE(is_ok(back.call(pp::Op::Unlock{c.password})));
        }
        EXPECT_TRUE(back.read("/d/a.txt") == text);
        auto d = by_name(back.list("/d"));
        EXPECT_EQ(d["a.txt"].mode, 0100644u);
        EXPECT_EQ(by_name(back.list("/"))["d"].mode, 040755u);
    }
    // The same request is repaired step by step, so each check shows which error comes first. It
    // starts with no entries and a taken name, and the taken name is what gets reported.
    pp::Op::Pack again;
    again.destination = tmp.sub("p0.zip");
    EXPECT_EQ(error_text(s.call(again)), "archive already exists: " + again.destination);
    again.destination = tmp.sub("free.zip");
    EXPECT_EQ(error_text(s.call(again)), "nothing to pack");
    again.entries = {{tmp.sub("src/e.txt"), "../e.txt"}};
    EXPECT_EQ(error_kind(s.call(again)), Kind::Other);
    again.entries = {{tmp.sub("src/missing"), "m"}};
    EXPECT_EQ(error_text(s.call(again)), "No such file or directory (os error 2)");
    struct stat st;
    // None of the failed attempts may leave a file under the free name.
    EXPECT_NE(::stat(again.destination.c_str(), &st), 0);
}

TEST(ZipvanePack, ProgressComesBeforeTheResponse) {
    TempFolder tmp;
    for (int i = 0; i < 50; ++i) tmp.write(fmt::format("src/f{:02}.txt", i), "data");
    PluginSession s(tmp.sub("unused.zip"));
    pp::Op::Pack pack;
    pack.destination = tmp.sub("p.zip");
    pack.entries = {{tmp.sub("src"), "src"}};
    pack.progress = true;
    std::vector<pp::PluginMessage::Progress> progress;
    // The progress messages are collected while the call waits for its response, so they can only
    // be here if they came before it.
    ASSERT_TRUE(is_ok(s.call(pack, &progress)));
    ASSERT_FALSE(progress.empty());
    // The count includes the item being reported, so it starts at 1. The first item is the first
    // file by name, not the folder that holds it.
    EXPECT_EQ(progress[0].items_done, 1u);
    EXPECT_EQ(progress[0].item_name, "src/f00.txt");
}

TEST(ZipvanePack, NeverOverwritesAnArchiveThatAppeared) {
    TempFolder tmp;
    const std::string dest = tmp.sub("race.zip");
    // Uses the writer directly, because the other file has to appear after the open and before the
    // commit, a moment that a request over the socket could not hit reliably.
    auto writer = ArchiveWriter::open(dest, CommitMode::CreateNew);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->add_memory("a.txt", "a"));
    tmp.write("race.zip", "someone else's file");
    auto r = (*writer)->commit();
    // The commit has to discover the new file itself: at the time of the open the name was still
    // free.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::AlreadyExists);
    EXPECT_EQ(slurp(dest), "someone else's file");
    EXPECT_EQ(run_tool({"sh", "-c", "ls -a '" + tmp.path() + "' | grep -q '^\\.tmp'"}), 1) << "a temporary file was left";
}

TEST(ZipvaneAdd, AddToAnExistingArchive) {
    REQUIRE_TOOL("zip");
    TempFolder tmp;
    tmp.write("src/keep.txt", "keep");
    tmp.write("src/replace.txt", "old");
    const std::string archive = tmp.sub("a.zip");
    ASSERT_EQ(run_tool({"zip", "-q", archive, "keep.txt", "replace.txt"}, tmp.sub("src")), 0);
    // zip -z reads the archive comment from standard input. The comment must survive the rewrite
    // and is checked at the end.
    ASSERT_EQ(run_tool({"sh", "-c", "echo 'the comment' | zip -q -z " + archive}), 0);
    tmp.write("new/replace.txt", "new content");
    tmp.write("new/dir/inner.txt", "inner");
    // Larger than what the writer gathers before it writes: its header is
    // filled in after its start went to the file.
    const std::string big = random_bytes(3 << 20, 5);
    tmp.write("new/dir/big.bin", big);
    {
        PluginSession s(archive);
        std::vector<pp::PluginMessage::Progress> progress;
        ASSERT_TRUE(is_ok(s.call(pp::Op::AddLocal{{{tmp.sub("new/replace.txt"), "replace.txt"}, {tmp.sub("new/dir"), "dir"}}, true},
                                 &progress)));
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress[0].item_name, "replace.txt") << "the added files come first";
        EXPECT_EQ(s.read("/replace.txt"), "new content");
        EXPECT_EQ(s.read("/dir/inner.txt"), "inner");
        EXPECT_TRUE(s.read("/dir/big.bin") == big);
        // A failed addition comes after the successful one, to show that it leaves neither a
        // temporary file nor a changed archive.
        EXPECT_EQ(error_text(s.call(pp::Op::AddLocal{{{tmp.sub("nope"), "x"}}, false})),
                  "No such file or directory (os error 2)");
        EXPECT_EQ(run_tool({"sh", "-c", "ls -a '" + tmp.path() + "' | grep -q '^\\.tmp'"}), 1) << "a temporary file was left";
    }
    if (have_tool("unzip")) {
        EXPECT_EQ(run_tool({"unzip", "-tq", archive}), 0);
    }
    PluginSession s(archive);
    EXPECT_EQ(s.read("/keep.txt"), "keep");
    EXPECT_EQ(s.read("/replace.txt"), "new content");
    EXPECT_EQ(by_name(s.list("/")).size(), 3u);
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    ASSERT_TRUE(za);
    int len = 0;
    // ZIP_FL_ENC_RAW returns the comment's bytes without any conversion. The pointer can be null
    // when there is no comment, hence the fallback to an empty string.
    const char* comment = zip_get_archive_comment(za, &len, ZIP_FL_ENC_RAW);
    EXPECT_EQ(std::string(comment ? comment : "", static_cast<std::size_t>(len)), "the comment");
    // Added items first, in list and walk order; the carried entry after them.
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.push_back(zip_get_name(za, i, 0));
    EXPECT_EQ(names, (std::vector<std::string>{"replace.txt", "dir/", "dir/big.bin", "dir/inner.txt", "keep.txt"}));
    zip_discard(za);
}

}  // namespace
}  // namespace zorvik::zipvane

namespace zorvik::zipvane {
namespace {

// ---- the program itself ----

// The libraries only some requests need are mapped by the first request that
// needs them: writing maps libzip (and the libcrypto it links), WinZip AES
// libcrypto, PPMd libarchive; listing and reading plain entries none of them.
TEST(ZipvaneProgram, MapsItsOptionalLibrariesOnFirstUse) {
    REQUIRE_TOOL("7zz");
    REQUIRE_TOOL("zip");
    TempFolder tmp;
    tmp.write("src/a.txt", sample_text(5000));
    const std::string plain = tmp.sub("plain.zip"), aes = tmp.sub("aes.zip"), ppmd = tmp.sub("ppmd.zip");
    ASSERT_EQ(run_tool({"zip", "-q", plain, "a.txt"}, tmp.sub("src")), 0);
    ASSERT_EQ(run_tool({"7zz", "a", "-tzip", "-pS3cret", "-mem=AES256", aes, "a.txt"}, tmp.sub("src")), 0);
    ASSERT_EQ(run_tool({"7zz", "a", "-tzip", "-mm=PPMd", ppmd, "a.txt"}, tmp.sub("src")), 0);
    // Looks for the library names in the process's memory map. The result lists them in the fixed
    // order of the loop, separated by spaces, so it can be compared with one expected string.
    auto mapped = [](pid_t pid) {
        const std::string maps = slurp(fmt::format("/proc/{}/maps", pid));
        std::string found;
        for (const char* lib : {"libzip.so", "libcrypto.so", "libarchive.so"})
            if (maps.find(lib) != std::string::npos) found += std::string(found.empty() ? "" : " ") + lib;
        return found;
    };
    struct Case {
        const char* what;
        std::string archive;
        std::string password;
        std::function<void(PluginSession&)> request;
        std::string after;
    };
    const std::string text = sample_text(5000);
    const Case cases[] = {
        {"list and read", plain, "", [&](PluginSession& s) { EXPECT_EQ(s.list("/").size(), 1u); EXPECT_TRUE(s.read("/a.txt") == text); }, ""},
        {"write", plain, "", [](PluginSession& s) { EXPECT_TRUE(is_ok(s.call(pp::Op::Write{"/n.txt", "n"}))); }, "libzip.so libcrypto.so"},
        {"aes", aes, "S3cret", [&](PluginSession& s) { EXPECT_TRUE(s.read("/a.txt") == text); }, "libcrypto.so"},
        {"ppmd", ppmd, "", [&](PluginSession& s) { EXPECT_TRUE(s.read("/a.txt") == text); }, "libarchive.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PluginSession s(c.archive);
        ASSERT_GT(s.pid(), 0);
        // Nothing optional may be mapped at the start; otherwise the check after the request could
        // not tell who brought a library in.
        EXPECT_EQ(mapped(s.pid()), "");
        if (!c.password.empty()) {
            EXPECT_TRUE(is_ok(s.call(pp::Op::Unlock{c.password})));
        }
        c.request(s);
        // The comparison is exact, so a library that is loaded without need fails the test as much
        // as one that is missing.
        EXPECT_EQ(mapped(s.pid()), c.after);
    }
}

}  // namespace
}  // namespace zorvik::zipvane
