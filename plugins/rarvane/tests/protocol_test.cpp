// The RAR plugin program driven as the host drives it, over archives written
// by the test-side generator and checked with bsdtar (and unrar-free).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "plugin_client.hpp"
#include "rar_maker.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::rarvane {
namespace {

namespace pp = plugin_protocol;
using pp::Op;
using pp::PluginErrorKind;
using pp::Reply;
using testing::RarItem;
using testing::RarOptions;
using testing::kNoCap;
using testing::rarvane_path;
using vane_testing::PluginClient;
using vane_testing::q;
using vane_testing::sh;

// The four accented letters take two UTF-8 bytes each. Three of them lie above U+00FF, so in RAR 4
// the high byte of the 16-bit name form has to be right too.
const std::string kUnicode = "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87.txt";

// Tests refer to these by position: items[1] is the small file that gets encrypted, items[2] the
// large one that gets split. Reordering the list breaks them. The names cover a folder with its
// own header, a backslash separator, letters outside ASCII, a leading "..", folders that exist
// only through a file below them, and an empty file.
std::vector<RarItem> sample_items() {
    return {
        {"dir", "", true},       {"dir/a.txt", "alpha\n"}, {"dir\\sub\\b.bin", vane_testing::pattern(700'000, 3)},
        {kUnicode, "unicode\n"}, {"../up.txt", "up\n"},    {"only/implicit/file.txt", "implicit\n"},
        {"empty", ""},
    };
}

// Checks the generator's output with the archive tools before the plugin sees it.
void check_with_tools(const std::vector<std::string>& volumes, const std::vector<RarItem>& items, int version) {
    // bsdtar reads standard input, so the volumes are joined in order into one stream. It then
    // sees a split archive without having to find the next file by name.
    std::string cat = "cat";
    for (const auto& v : volumes) cat += " " + q(v);
    auto listing = sh(cat + " | bsdtar -tvf -");
    for (const auto& it : items) {
        std::string shown = it.name;
        // RAR 4 names use '\\' as a separator; bsdtar shows a RAR 5 one escaped.
        if (version == 4) std::replace(shown.begin(), shown.end(), '\\', '/');
        // The literal stands for dir, two backslashes and sub, which is how the escaped separator
        // looks in the listing.
        if (version == 5 && shown.find('\\') != std::string::npos) shown = "dir\\\\sub";
        // Only the first 12 bytes of a name are looked for, so only/implicit/file.txt is matched
        // by "only/implici".
        EXPECT_NE(listing.find(shown.substr(0, 12)), std::string::npos) << it.name << "\n" << listing;
    }
}

// The parameter is the RAR format version, 4 or 5. Each test gets its own folder and a freshly
// generated archive that bsdtar has already listed, so a failure in the test body points at the
// plugin and not at the generator.
class RarArchive : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // A missing tool is a failure, not a skip. The fatal failure leaves SetUp at once and
        // GoogleTest then doesn't run the test body.
        if (!vane_testing::have_tools({"bsdtar"})) GTEST_FAIL() << "bsdtar missing";
        items = sample_items();
        RarOptions o;
        o.version = GetParam();
        auto volumes = testing::write_volumes(dir.sub("t"), testing::make_rar(items, o));
        check_with_tools(volumes, items, o.version);
        archive = volumes[0];
    }
    test_support::TempFolder dir;
    std::vector<RarItem> items;
    std::string archive;
};

TEST_P(RarArchive, ListingStatAndStatTree) {
    PluginClient plugin(rarvane_path(), archive);
    EXPECT_EQ(plugin.hello().plugin_id, "rar");
    // Folders carry a trailing slash. dir appears once although it has a header and is also
    // implied by two files; only has no header at all and is listed just the same. "../up.txt" has
    // landed in the root.
    EXPECT_EQ(vane_testing::names_of(plugin.reply(Op::List{"/"})),
              (std::vector<std::string>{"dir/", "empty", "only/", "up.txt", kUnicode}));
    EXPECT_EQ(vane_testing::names_of(plugin.reply(Op::List{"dir/"})), (std::vector<std::string>{"a.txt", "sub/"}));
    EXPECT_EQ(vane_testing::names_of(plugin.reply(Op::List{"/only/implicit"})), (std::vector<std::string>{"file.txt"}));
    // The root has no header in the archive, so it has an empty name, no time, size 0 and mode
    // 0755. /only below gets the same defaults for the same reason.
    EXPECT_EQ(vane_testing::entry_of(plugin.reply(Op::Stat{"/"})),
              (pp::WireEntry{"", std::nullopt, 0, 0755, true, false}));
    // The stored time comes along (RAR 4 keeps a DOS time, local and in
    // two-second steps, so only RAR 5 gives it back exactly).
    auto b_bin = vane_testing::entry_of(plugin.reply(Op::Stat{"/dir/sub/b.bin"}));
    ASSERT_TRUE(b_bin.mtime.has_value());
    // The generator writes one fixed DOS time into RAR 4 headers and uses the item's own mtime
    // only for RAR 5. For version 4 the test can therefore check only that a time is present.
    if (GetParam() == 5) {
        EXPECT_EQ(*b_bin.mtime, 1600000000u);
    }
    // With the time cleared, a single comparison covers the other fields for both versions.
    b_bin.mtime.reset();
    EXPECT_EQ(b_bin, (pp::WireEntry{"b.bin", std::nullopt, 700'000, 0644, false, false}));
    EXPECT_EQ(vane_testing::entry_of(plugin.reply(Op::Stat{"/only"})),
              (pp::WireEntry{"only", std::nullopt, 0, 0755, true, false}));
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::Stat{"/nope"}), PluginErrorKind::NotFound, "no such file: /nope");
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::List{"/dir/a.txt"}), PluginErrorKind::NotADirectory,
                        "not a directory: /dir/a.txt");
    // Listing a path that doesn't exist gives the same error kind as listing a file. Only Stat and
    // StatTree answer NotFound.
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::List{"/nope"}), PluginErrorKind::NotADirectory, "not a directory: /nope");
    auto tree = plugin.reply(Op::StatTree{"/"});
    ASSERT_NE(tree.get_if<Reply::TreeStats>(), nullptr) << vane_testing::describe(tree);
    // Six files with 700,026 bytes in total. The empty file counts as a file, while folders add
    // neither to the count nor to the size.
    EXPECT_EQ(tree.get_if<Reply::TreeStats>()->stats, (pp::TreeStats{6 + 700'000 + 8 + 3 + 9, 6}));
    auto sub = plugin.reply(Op::StatTree{"/dir"});
    ASSERT_NE(sub.get_if<Reply::TreeStats>(), nullptr);
    EXPECT_EQ(sub.get_if<Reply::TreeStats>()->stats, (pp::TreeStats{6 + 700'000, 2}));
    // Asked about a file, StatTree counts that file alone.
    auto one = plugin.reply(Op::StatTree{"/up.txt"});
    ASSERT_NE(one.get_if<Reply::TreeStats>(), nullptr);
    EXPECT_EQ(one.get_if<Reply::TreeStats>()->stats, (pp::TreeStats{3, 1}));
    // "/di" is a prefix of "/dir" as text but not as a path. A lookup that compared leading
    // characters would wrongly find the tree below /dir.
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::StatTree{"/di"}), PluginErrorKind::NotFound, "no such path: /di");
    auto caps = plugin.reply(Op::QueryCaps{});
    ASSERT_NE(caps.get_if<Reply::Caps>(), nullptr);
    // Flags not set here keep their defaults, so the whole comparison also fails if the plugin
    // claims an ability beyond these six.
    pp::Capabilities want;
    want.can_read_range = want.can_read_stream = want.can_local_transfer = want.can_stat_tree = true;
    want.can_download_batch = want.can_create_batch_files = true;
    EXPECT_EQ(caps.get_if<Reply::Caps>()->caps, want);
}

TEST_P(RarArchive, EveryReadPath) {
    PluginClient plugin(rarvane_path(), archive);
    const std::string big = items[2].data;
    // The cap is inclusive: six bytes pass a cap of 6 and fail a cap of 5. The refusal names the
    // real size, so the caller can tell how much it would need.
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::Read{"/dir/a.txt", 6})), "alpha\n");
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::Read{"/dir/a.txt", 5}), PluginErrorKind::TooLarge, "6 bytes exceeds cap 5");
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::Read{"/dir", kNoCap}), PluginErrorKind::NotADirectory, "is a directory: /dir");
    // /dir has its own header and is reported as a directory; /only is merely implied, so there is
    // no entry to read and the answer is NotFound.
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::Read{"/only", kNoCap}), PluginErrorKind::NotFound, "no such file: /only");
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::Read{"/empty", kNoCap})), "");
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::Read{"/" + kUnicode, kNoCap})), "unicode\n");
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::Read{"/dir/sub/b.bin", kNoCap})), big);
    // Windows forward, then back again: both read the right bytes.
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::ReadRange{"/dir/sub/b.bin", 0, 1000})), big.substr(0, 1000));
    // The window asks for 300,000 bytes but only 200,000 remain after the offset, so the reply is
    // cut at the end of the file.
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::ReadRange{"/dir/sub/b.bin", 500'000, 300'000})),
              big.substr(500'000));
    // Stored further forward than this, the previous window has already moved past offset 10.
    // Going back must give the bytes at the asked offset, not those at the current position.
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::ReadRange{"/dir/sub/b.bin", 10, 20})), big.substr(10, 20));
    // An offset past the end is not an error; it gives an empty result.
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::ReadRange{"/dir/sub/b.bin", 800'000, 20})), "");
    // The engine's windowed copy: consecutive windows into one file.
    for (std::uint64_t off = 0; off < big.size(); off += 256ull * 1024) {
        auto r = plugin.reply(Op::DownloadLocal{"/dir/sub/b.bin", dir.sub("copy.bin"), off, 256ull * 1024});
        ASSERT_NE(r.get_if<Reply::Ok>(), nullptr) << vane_testing::describe(r);
    }
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 700,000 bytes twice.
    EXPECT_TRUE(vane_testing::read_file(dir.sub("copy.bin")) == big);
    auto id = plugin.reply(Op::OpenReadStream{"/dir/sub/b.bin"});
    ASSERT_NE(id.get_if<Reply::StreamId>(), nullptr) << vane_testing::describe(id);
    EXPECT_TRUE(vane_testing::read_stream(plugin, id.get_if<Reply::StreamId>()->stream_id) == big);
    // Closing a stream that was never opened succeeds, while reading from it is an error. A client
    // may therefore close without tracking whether the stream still exists.
    EXPECT_NE(plugin.reply(Op::CloseReadStream{99}).get_if<Reply::Ok>(), nullptr);
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::ReadStreamNext{99}), PluginErrorKind::Other, "unknown stream 99");
}

TEST_P(RarArchive, ChangesAreRefused) {
    PluginClient plugin(rarvane_path(), archive);
    // op is a copy because elements of an initializer list are const; only the copy can be moved
    // into the request.
    for (Op op : {Op{Op::Mkdir{"/x"}}, Op{Op::Rename{"/up.txt", "/y"}}, Op{Op::Remove{"/up.txt", false}},
                  Op{Op::Write{"/up.txt", "z"}}, Op{Op::UploadLocal{archive, "/z", 0, 1}}}) {
        EXPECT_PLUGIN_ERROR(plugin.reply(std::move(op)), PluginErrorKind::ReadOnly,
                            "RAR archives are read-only (browse + extract)");
    }
    // Trash and Unlock are refused as Unsupported and not as ReadOnly, so the caller can tell an
    // operation the plugin doesn't have from a change the archive doesn't allow.
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::Trash{"/up.txt"}), PluginErrorKind::Unsupported, "trash not supported");
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::Unlock{"pw"}), PluginErrorKind::Unsupported, "unlock not supported");
    // After the refusals the program must still end normally: a refused change is a reply, not a
    // reason to exit.
    EXPECT_TRUE(plugin.close().success()) << plugin.stderr_text();
}

// The lambda turns the parameter into a readable suffix, Rar4 or Rar5, in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Versions, RarArchive, ::testing::Values(4, 5),
                         [](const auto& info) { return fmt::format("Rar{}", info.param); });

// The pair is the RAR version and whether the volumes get the old .rar, .r00, .r01 names instead
// of part numbers.
class RarVolumeSets : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(RarVolumeSets, SplitFilesReadAcrossVolumes) {
    const auto [version, old_naming] = GetParam();
    test_support::TempFolder dir;
    auto items = sample_items();
    RarOptions o;
    o.version = version;
    // Volume one takes the 6 bytes of a.txt and 199,994 of b.bin, the next two take 200,000 each,
    // and the fourth gets the last 100,006 bytes and the items after it. b.bin therefore spans all
    // four volumes, and /empty sits in the last.
    o.volume_size = 200'000;
    auto volumes = testing::write_volumes(dir.sub("set"), testing::make_rar(items, o), old_naming);
    ASSERT_EQ(volumes.size(), 4u);
    check_with_tools(volumes, items, version);
    // Opened at its first or at a later volume: the whole set.
    for (const auto& start : {volumes[0], volumes[2]}) {
        // Under the old names volumes[2] ends in .r01. Such a name is treated as a set of its own
        // and doesn't lead back to the .rar file, so only part names can be opened in the middle.
        if (old_naming && start != volumes[0]) continue;
        PluginClient plugin(rarvane_path(), start);
        EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::Read{"/dir/sub/b.bin", kNoCap})), items[2].data);
        EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::Read{"/empty", kNoCap})), "");
    }
    // Without its last volume: the split entry reports the missing volume.
    std::filesystem::remove(volumes.back());
    PluginClient plugin(rarvane_path(), volumes[0]);
    // The size is still right because the header of each part states the unpacked size of the
    // whole file. Only extraction runs into the gap.
    EXPECT_EQ(vane_testing::entry_of(plugin.reply(Op::Stat{"/dir/sub/b.bin"})).size, 700'000u);
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::Read{"/dir/sub/b.bin", kNoCap}), PluginErrorKind::Other,
                        "extract: Could not open next volume");
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::DownloadLocal{"/dir/sub/b.bin", dir.sub("out"), 0, kNoCap}),
                        PluginErrorKind::Other, "extract: Could not open next volume");
    // a.txt lies whole in the first volume. It must stay readable, also after two failed
    // extractions in the same plugin process.
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::Read{"/dir/a.txt", kNoCap})), "alpha\n");
}

// Two versions times two naming schemes give four runs, with names such as Rar4OldNames and
// Rar5PartNames.
INSTANTIATE_TEST_SUITE_P(Schemes, RarVolumeSets, ::testing::Combine(::testing::Values(4, 5), ::testing::Bool()),
                         [](const auto& info) {
                             return fmt::format("Rar{}{}", std::get<0>(info.param),
                                                std::get<1>(info.param) ? "OldNames" : "PartNames");
                         });

// What the plugin cannot read, and archives that are not what they say.
TEST(RarRefusals, EncryptionSolidDamageAndStrangers) {
    if (!vane_testing::have_tools({"bsdtar", "zip"})) GTEST_FAIL() << "bsdtar or zip missing";
    test_support::TempFolder dir;
    for (int version : {4, 5}) {
        SCOPED_TRACE(version);
        auto items = sample_items();
        // Only dir/a.txt is marked as encrypted; the headers stay readable. Names and sizes can
        // therefore still be served, and just the reads of this one entry fail.
        items[1].encrypted = true;
        auto enc = testing::write_volumes(dir.sub(fmt::format("enc{}", version)), testing::make_rar(items, {version}));
        {
            PluginClient plugin(rarvane_path(), enc[0]);
            EXPECT_EQ(vane_testing::entry_of(plugin.reply(Op::Stat{"/dir/a.txt"})).size, 6u);
            // A stream fails when it is opened, not at its first chunk, so the caller never gets
            // an id for an entry that needs a password.
            for (Op op :
                 {Op{Op::Read{"/dir/a.txt", kNoCap}}, Op{Op::ReadRange{"/dir/a.txt", 0, 3}},
                  Op{Op::DownloadLocal{"/dir/a.txt", dir.sub("out"), 0, 6}}, Op{Op::OpenReadStream{"/dir/a.txt"}}}) {
                EXPECT_PLUGIN_ERROR(plugin.reply(std::move(op)), PluginErrorKind::Other,
                                    "extract: Password for encrypted archive not specified");
            }
            // One locked entry doesn't block the rest of the archive.
            EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::Read{"/up.txt", kNoCap})), "up\n");
        }
        struct Case {
            RarOptions options;
            const char* text;
        };
        // Each options value starts from the version alone and switches on one condition, so every
        // expected text has a single cause.
        RarOptions headers{version};
        headers.encrypted_headers = true;
        RarOptions solid{version};
        solid.solid = true;
        RarOptions header_crc{version};
        header_crc.corrupt_header_crc = true;
        // These conditions refuse the archive as a whole. Even the header checksum case, where the
        // generator spoils just the first file header, must not give a partial listing.
        for (const auto& c : {Case{headers, "error reading header: Password for encrypted archive not specified"},
                              Case{solid, "error reading header: Unknown archive format"},
                              Case{header_crc, "error reading header: File header damaged"}}) {
            // The same stem is used for each case. With a single volume that is the same file each
            // time, and write_volumes replaces its content.
            auto paths = testing::write_volumes(dir.sub("case"), testing::make_rar(sample_items(), c.options));
            PluginClient plugin(rarvane_path(), paths[0]);
            EXPECT_PLUGIN_ERROR(plugin.reply(Op::List{"/"}), PluginErrorKind::Other, c.text);
            EXPECT_PLUGIN_ERROR(plugin.reply(Op::StatTree{"/"}), PluginErrorKind::Other, c.text);
            // The read-only answer doesn't depend on the archive being readable: a change gets it
            // even where listing fails.
            EXPECT_PLUGIN_ERROR(plugin.reply(Op::Mkdir{"/x"}), PluginErrorKind::ReadOnly,
                                "RAR archives are read-only (browse + extract)");
        }
        // A data checksum that does not match: every read path fails at the end.
        RarOptions bad_crc{version};
        // Only the stored checksums are wrong; the data is intact. The mismatch can therefore be
        // known only after the entry has been read to its end.
        bad_crc.corrupt_crc = true;
        auto crc = testing::write_volumes(dir.sub("crc"), testing::make_rar(sample_items(), bad_crc));
        PluginClient plugin(rarvane_path(), crc[0]);
        EXPECT_PLUGIN_ERROR(plugin.reply(Op::Read{"/dir/sub/b.bin", kNoCap}), PluginErrorKind::Other,
                            "extract: File CRC error");
        EXPECT_PLUGIN_ERROR(plugin.reply(Op::DownloadLocal{"/dir/sub/b.bin", dir.sub("out"), 0, kNoCap}),
                            PluginErrorKind::Other, "extract: File CRC error");
        // A range of it fails too, wherever it lies, the first time and after.
        for (auto [offset, length] : {std::pair{0, 100}, {600'000, 100'000}, {0, 100}}) {
            EXPECT_PLUGIN_ERROR(plugin.reply(Op::ReadRange{"/dir/sub/b.bin", std::uint64_t(offset), std::uint64_t(length)}),
                                PluginErrorKind::Other, "extract: File CRC error");
        }
        // Opening succeeds here, unlike with an encrypted entry, since nothing has been read yet.
        // The error arrives with one of the chunks.
        auto stream = plugin.reply(Op::OpenReadStream{"/dir/sub/b.bin"});
        ASSERT_NE(stream.get_if<Reply::StreamId>(), nullptr);
        std::string error;
        // The limit of ten rounds ends the loop even if no error ever comes, and the comparison
        // below then fails on an empty text.
        for (int i = 0; i < 10 && error.empty(); ++i) {
            auto chunk = plugin.reply(Op::ReadStreamNext{stream.get_if<Reply::StreamId>()->stream_id});
            error = vane_testing::error_text(chunk);
            // An empty chunk without an error would mean a normal end of stream, and the client
            // would keep the bad data as complete.
            ASSERT_TRUE(!error.empty() || !vane_testing::bytes_of(chunk).empty())
                << "a stream that fails never ends cleanly";
        }
        EXPECT_EQ(error, "extract: File CRC error");
    }
    // A header whose data runs past the end of the file.
    std::string cut = testing::make_rar({{"big", std::string(5000, 'x')}}, {5})[0];
    // The 3000 bytes removed are the 8-byte end block and 2992 bytes of data, so 2008 of the
    // claimed 5000 remain. The header itself is whole; its claim is what fails.
    cut.resize(cut.size() - 3000);
    PluginClient truncated(rarvane_path(), dir.write("cut.rar", cut));
    EXPECT_PLUGIN_ERROR(truncated.reply(Op::List{"/"}), PluginErrorKind::Other,
                        "error reading header: File header damaged");

    // Not RAR archives: a renamed zip, an empty file, a missing file.
    sh(fmt::format("cd {} && echo hi > f.txt && zip -q z.zip f.txt && mv z.zip zip.rar", q(dir.path())));
    for (const char* name : {"zip.rar", "empty.rar"}) {
        if (std::string(name) == "empty.rar") dir.write(name, "");
        PluginClient plugin(rarvane_path(), dir.sub(name));
        // The prefix tells the stages apart: "cannot open RAR" when the file isn't recognised at
        // all, "error reading header" when the walk over its blocks fails.
        EXPECT_PLUGIN_ERROR(plugin.reply(Op::List{"/"}), PluginErrorKind::Other, "cannot open RAR: Not a RAR archive");
        EXPECT_PLUGIN_ERROR(plugin.reply(Op::Read{"/f.txt", kNoCap}), PluginErrorKind::Other,
                            "cannot open RAR: Not a RAR archive");
    }
    // The plugin starts even though the file doesn't exist and reports the problem in its reply to
    // a request. Remove is again answered as read-only.
    PluginClient missing(rarvane_path(), dir.sub("missing.rar"));
    EXPECT_PLUGIN_ERROR(missing.reply(Op::Stat{"/"}), PluginErrorKind::Other,
                        "cannot open RAR: Could not open archive");
    EXPECT_PLUGIN_ERROR(missing.reply(Op::Remove{"/a", true}), PluginErrorKind::ReadOnly,
                        "RAR archives are read-only (browse + extract)");
}

// A whole read never takes more than one protocol message; windows do.
TEST(RarNames, NamesAlikeOnlyAfterDecodingAreListedAndReadApart) {
    // Two RAR 5 names (stored as bytes meant to be UTF-8) that are not UTF-8
    // and differ only in their bad byte.
    test_support::TempFolder dir;
    auto paths = testing::write_volumes(
        dir.sub("bad"), testing::make_rar({{"a\xFF.txt", "first\n"}, {"a\xFE.txt", "second\n"}}, {5}));
    PluginClient plugin(rarvane_path(), paths[0]);
    auto listing = plugin.reply(Op::List{"/"});
    auto names = vane_testing::names_of(listing);
    ASSERT_EQ(names.size(), 2u) << vane_testing::describe(listing) << plugin.stderr_text();
    // Both names show the same replacement character, so the second gets a suffix. Without it the
    // two files would share one path and one of them could not be reached.
    EXPECT_EQ(names[1], names[0] + " (2)");
    std::vector<std::string> read;
    for (const auto& n : names) read.push_back(vane_testing::bytes_of(plugin.reply(Op::Read{"/" + n, kNoCap})));
    // The contents are sorted before the comparison, so the test requires that both files can be
    // read but not which of them gets the suffix.
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, (std::vector<std::string>{"first\n", "second\n"}));
}

TEST(RarLargeEntry, ReadAboveTheProtocolCap) {
    test_support::TempFolder dir;
    // 64 MiB less 64 KiB is 67,043,328 bytes. The entry is one byte larger, the smallest size that
    // a whole read has to refuse.
    const std::uint64_t cap = 64ull * 1024 * 1024 - 64ull * 1024;
    std::string data = vane_testing::pattern(static_cast<std::size_t>(cap) + 1, 9);
    auto paths = testing::write_volumes(dir.sub("large"), testing::make_rar({{"large.bin", data}}, {5}));
    PluginClient plugin(rarvane_path(), paths[0]);
    // kNoCap lifts the caller's limit, but the plugin's own limit still holds and is the one named
    // in the error.
    EXPECT_PLUGIN_ERROR(plugin.reply(Op::Read{"/large.bin", kNoCap}), PluginErrorKind::TooLarge,
                        fmt::format("{} bytes exceeds cap {}", cap + 1, cap));
    // Six bytes are left from this offset, among them the one beyond the cap. The size of a reply
    // is limited, not the offset it starts from.
    EXPECT_EQ(vane_testing::bytes_of(plugin.reply(Op::ReadRange{"/large.bin", cap - 5, 100})), data.substr(cap - 5));
    // A local copy writes to a file and sends no content back, so one request can carry the whole
    // entry.
    auto r = plugin.reply(Op::DownloadLocal{"/large.bin", dir.sub("out.bin"), 0, kNoCap});
    ASSERT_NE(r.get_if<Reply::Ok>(), nullptr) << vane_testing::describe(r);
    EXPECT_TRUE(vane_testing::read_file(dir.sub("out.bin")) == data);
}

// A cancel stops a copy out in the middle of a large entry.
TEST(RarCancel, ACancelStopsTheCopyOutOfALargeEntry) {
    test_support::TempFolder dir;
    // 50,331,648 bytes, large enough for a cancel to arrive while the copy is still under way.
    const std::size_t size = 48u << 20;
    auto paths = testing::write_volumes(dir.sub("large"), testing::make_rar({{"large.bin", std::string(size, 'z')}}, {5}));
    vane_testing::expect_copy_out_cancelled_mid_file(rarvane_path(), paths[0], "/large.bin", size, dir.path());
}

TEST(RarProgram, TheOtherToolReadsTheGeneratorsOutput) {
    test_support::TempFolder dir;
    // unrar-free reads the generator's RAR 4 output as the plugin does.
    if (!vane_testing::have_tools({"unrar-free"})) GTEST_FAIL() << "unrar-free missing";
    // Besides bsdtar this is a second, independent reader, so a mistake in the generated RAR 4
    // headers is less likely to go unnoticed because one tool tolerates it.
    auto paths =
        testing::write_volumes(dir.sub("plain"), testing::make_rar({{"d", "", true}, {"d/x.txt", "x\n"}}, {4}));
    auto listing = sh(fmt::format("unrar-free -t {}", q(paths[0])));
    EXPECT_NE(listing.find("d/x.txt"), std::string::npos) << listing;
}

}  // namespace
}  // namespace zorvik::rarvane
