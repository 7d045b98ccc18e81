// sevenvane on archives 7zz writes with each filter over each coder, with
// what `7zz x` makes of the same archive as the expected result.
#include <fcntl.h>
#include <lzma.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "sevenz_plugin.hpp"
#include "sevenz_store.hpp"
#include "sevenz_writer.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/temp_dir.hpp"
#include "zorvik/plugin_protocol/wire.hpp"
#include "zorvik/test_support/plugin_client.hpp"
#include "zorvik/test_support/test_support.hpp"

namespace zorvik::sevenvane {
namespace {

namespace fs = std::filesystem;
using test_support::q;
using test_support::sh;
using test_support::TempFolder;
using testing::error_text;
using testing::is_ok;
using testing::PluginSession;

#define REQUIRE_TOOLS(...) \
    if (!test_support::have_tools({__VA_ARGS__})) FAIL() << "missing one of: " #__VA_ARGS__

// Bytes that look like machine code to every branch filter: a real
// executable, then call, jump and AUIPC patterns, then noise.
std::string code_like(std::size_t size) {
    std::string s = test_support::read_file("/bin/true");
    unsigned x = 12345;
    while (s.size() < size) {
        x = x * 1103515245 + 12345;
        const auto r = static_cast<char>(x >> 16);
        switch ((x >> 8) % 6) {
        case 0: s += std::string("\xe8", 1) + r + std::string("\x12\x00\x00", 3); break;  // x86 call
        case 1: s += std::string("\x97\x00\x00\x00\x67\x80\x00\x00", 8); break;            // auipc + jalr
        case 2: s += std::string("\xef\x00\x00", 3) + r; break;                            // jal
        case 3: s += std::string(1, r) + std::string("\x00\x00\x94", 3); break;             // arm64 bl
        case 4: s += std::string("\x48\x00\x00", 3) + static_cast<char>(r | 1); break;      // ppc bl
        default: s += std::string(4, r); break;
        }
    }
    s.resize(size);
    return s;
}

std::string crc32_of(const std::string& data) {
    return std::to_string(lzma_crc32(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), 0));
}

// Changes the CRC a plain (uncompressed, unencrypted) header stores for
// `data`, and makes the header's own checks good again.
void flip_stored_crc(const std::string& archive, const std::string& data) {
    sh(fmt::format("python3 -c {} {} {}", q("import sys, zlib, struct\n"
                                            "p, crc = sys.argv[1], int(sys.argv[2])\n"
                                            "b = bytearray(open(p, 'rb').read())\n"
                                            "off, size = struct.unpack_from('<QQ', b, 12)\n"
                                            "h = 32 + off\n"
                                            "i = b.index(struct.pack('<I', crc), h)\n"
                                            "b[i] ^= 0xff\n"
                                            "struct.pack_into('<I', b, 28, zlib.crc32(b[h:h + size]))\n"
                                            "struct.pack_into('<I', b, 8, zlib.crc32(b[12:32]))\n"
                                            "open(p, 'wb').write(b)\n"),
                   q(archive), crc32_of(data)));
}

// The files of an archive as `7zz x` writes them.
std::map<std::string, std::string> extracted(const std::string& archive, const std::string& into) {
    sh(fmt::format("7zz x -bd -y -o{} {} >/dev/null", q(into), q(archive)));
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(into)) {
        if (e.is_regular_file()) {
            files[std::filesystem::relative(e.path(), into).string()] = test_support::read_file(e.path().string());
        }
    }
    return files;
}

// Every branch filter 7-Zip has (and Delta) over every coder we read.
TEST(SevenzWriters, EveryFilterOverEveryCoder) {
    REQUIRE_TOOLS("7zz");
    TempFolder tmp;
    tmp.write("src/prog", code_like(300000));
    tmp.write("src/lib.so", code_like(70001).substr(13));
    tmp.write("src/notes.txt", testing::sample_text(50000));
    const char* filters[] = {"BCJ", "ARM64", "PPC", "RISCV", "ARM", "ARMT", "SPARC", "IA64", "Delta:4"};
    const char* coders[] = {"LZMA", "LZMA2", "BZip2", "Deflate", "PPMd", "Copy"};
    for (const char* filter : filters) {
        for (const char* coder : coders) {
            const std::string label = fmt::format("{}-{}", filter, coder);
            SCOPED_TRACE(label);
            const std::string archive = tmp.sub(label + ".7z");
            sh(fmt::format("cd {} && 7zz a -bd -y -mf={} -m0={} {} prog lib.so notes.txt >/dev/null", q(tmp.sub("src")),
                           filter, coder, q(archive)));
            // 7zz used both (its method line names them, with their options).
            std::string method = sh(fmt::format("7zz l -slt {} | grep -m1 '^Method = '", q(archive)));
            std::set<std::string> used;
            for (std::size_t at = 9; at < method.size();) {
                const std::size_t end = method.find_first_of(" \n", at);
                const std::string word = method.substr(at, end - at);
                used.insert(word.substr(0, word.find(':')));
                at = end == std::string::npos ? end : end + 1;
            }
            EXPECT_TRUE(used.contains(std::string(filter).substr(0, std::string(filter).find(':')))) << method;
            EXPECT_TRUE(used.contains(std::string(coder) == "PPMd" ? "PPMD" : coder)) << method;
            const auto expected = extracted(archive, tmp.sub("x-" + label));
            ASSERT_EQ(expected.size(), 3u);
            auto plugin = SevenzPlugin::open(archive);
            ASSERT_FALSE(plugin->open_error) << *plugin->open_error;
            for (const auto& [name, data] : expected) {
                auto got = plugin->read("/" + name, UINT64_MAX);
                ASSERT_TRUE(got) << name << ": " << got.error().message;
                EXPECT_TRUE(*got == data) << name << " differs";
            }
        }
    }
}


// A file of a solid block whose data does not match its CRC fails alone:
// the files after it in the block still read, on every path.
TEST(SevenzWriters, ADamagedFileFailsOnlyItself) {
    REQUIRE_TOOLS("7zz", "python3");
    TempFolder tmp;
    const std::string bad = testing::sample_text(90000, 3);
    tmp.write("src/a.txt", testing::sample_text(80000, 1));
    tmp.write("src/b.txt", bad);
    tmp.write("src/c.txt", testing::sample_text(70000, 5));
    const std::string archive = tmp.sub("solid.7z");
    sh(fmt::format("cd {} && 7zz a -bd -y -ms=on -mhc=off {} a.txt b.txt c.txt >/dev/null", q(tmp.sub("src")),
                   q(archive)));
    flip_stored_crc(archive, bad);
    sh(fmt::format("7zz x -bd -y -o{} {} >/dev/null 2>&1 || true", q(tmp.sub("x")), q(archive)));
    const std::string a = test_support::read_file(tmp.sub("x/a.txt"));
    const std::string c = test_support::read_file(tmp.sub("x/c.txt"));
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(c.empty());
    PluginSession s(archive);
    auto r = s.call(pp::Op::Read{"/b.txt", UINT64_MAX});
    EXPECT_EQ(error_text(r), "CRC mismatch in b.txt");
    EXPECT_TRUE(s.read("/c.txt") == c);
    EXPECT_TRUE(s.read("/a.txt") == a);
    EXPECT_FALSE(is_ok(s.call(pp::Op::DownloadLocal{"/b.txt", tmp.sub("b.out"), 0, UINT64_MAX})));
    ASSERT_TRUE(is_ok(s.call(pp::Op::DownloadLocal{"/c.txt", tmp.sub("c.out"), 0, UINT64_MAX})));
    EXPECT_TRUE(test_support::read_file(tmp.sub("c.out")) == c);
}


// A rewrite's temporary file is named after its archive, and the ones a
// killed plugin left (ours by name and owner, an hour old) are removed when
// the archive is opened next; young ones, other archives' and other users'
// stay.
TEST(SevenzWriters, StaleTemporaryFilesAreRemovedAtOpen) {
    REQUIRE_TOOLS("7zz");
    TempFolder tmp;
    tmp.write("src/a.txt", "a");
    const std::string archive = tmp.sub("kept.7z");
    sh(fmt::format("cd {} && 7zz a -bd {} a.txt >/dev/null", q(tmp.sub("src")), q(archive)));
    auto make = [&](const std::string& name, std::time_t age) {
        const std::string path = tmp.write(name, "partial");
        const timespec times[2] = {{std::time(nullptr) - age, 0}, {std::time(nullptr) - age, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        return path;
    };
    const std::string stale = make(".tmpAb12Cd~kept.7z.sevenvane", 3600);
    const std::string fresh = make(".tmpXy34Zw~kept.7z.sevenvane", 0);
    const std::string other_archive = make(".tmpAb12Cd~other.7z.sevenvane", 3600);
    const std::string foreign = make(".tmpAb12Cd", 3600);
    std::string not_ours;
    if (::geteuid() == 0) {
        not_ours = make(".tmpQq99Qq~kept.7z.sevenvane", 3600);
        ASSERT_EQ(::chown(not_ours.c_str(), 65534, 65534), 0);
    }
    auto plugin = SevenzPlugin::open(archive);
    ASSERT_FALSE(plugin->open_error);
    struct stat st;
    EXPECT_NE(::stat(stale.c_str(), &st), 0) << "the stale temporary file stayed";
    for (const std::string& kept : {fresh, other_archive, foreign, not_ours}) {
        if (!kept.empty()) {
            EXPECT_EQ(::stat(kept.c_str(), &st), 0) << kept;
        }
    }
    auto temp = TempArchive::create_beside(archive);
    ASSERT_TRUE(temp);
    const std::string name = temp->path().substr(temp->path().rfind('/') + 1);
    EXPECT_TRUE(base::is_temp_name_for(name, "kept.7z", ".sevenvane")) << name;
}


// Unlock proves the password with as little decoding as it can: a header
// that decrypts and passes its CRC decodes no data at all; with a plain
// header only the first file of a block is checked, so a damaged file
// further on fails alone and does not make the password wrong.
TEST(SevenzWriters, UnlockChecksNoMoreThanItMust) {
    REQUIRE_TOOLS("7zz", "python3");
    TempFolder tmp;
    const std::string later = testing::sample_text(200000, 4);
    tmp.write("src/a.txt", "the first file\n");
    tmp.write("src/b.txt", later);
    const std::string plain_header = tmp.sub("plain.7z");
    const std::string hidden_header = tmp.sub("hidden.7z");
    sh(fmt::format("cd {} && 7zz a -bd -ms=on -mhc=off -mhe=off -pSecret7 {} a.txt b.txt >/dev/null", q(tmp.sub("src")),
                   q(plain_header)));
    sh(fmt::format("cd {} && 7zz a -bd -ms=on -mhe=on -pSecret7 {} a.txt b.txt >/dev/null", q(tmp.sub("src")),
                   q(hidden_header)));
    flip_stored_crc(plain_header, later);
    {
        auto plugin = SevenzPlugin::open(hidden_header);
        EXPECT_FALSE(plugin->unlock("wrong"));
        ASSERT_TRUE(plugin->unlock("Secret7"));
        EXPECT_EQ(plugin->blocks_decoded(), 0u);
        auto got = plugin->read("/b.txt", UINT64_MAX);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE(*got == later);
    }
    auto plugin = SevenzPlugin::open(plain_header);
    auto wrong = plugin->unlock("wrong");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, pp::PluginErrorKind::WrongPassword);
    ASSERT_TRUE(plugin->unlock("Secret7"));
    auto first = plugin->read("/a.txt", UINT64_MAX);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, "the first file\n");
    auto damaged = plugin->read("/b.txt", UINT64_MAX);
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().message.find("CRC mismatch in b.txt"), std::string::npos) << damaged.error().message;
}


// CPU seconds a process has used so far.
double cpu_seconds(pid_t pid) {
    std::string stat = test_support::read_file(fmt::format("/proc/{}/stat", pid));
    std::size_t at = stat.rfind(')');
    if (at == std::string::npos) return -1;
    std::istringstream fields(stat.substr(at + 2));
    std::string field;
    unsigned long long user = 0, sys = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) sys = std::stoull(field);
    }
    return static_cast<double>(user + sys) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A stream of the last file of a big solid block, closed while the files
// before it are still being decoded, stops the decoding: the plugin goes
// idle at once and answers the next requests.
TEST(SevenzWriters, AClosedStreamStopsDecoding) {
    REQUIRE_TOOLS("7zz");
    TempFolder tmp;
    {
        // Text of random letters: slow to decode, quick to make.
        std::string text(100u << 20, '\0');
        std::uint64_t x = 88172645463325252ull;
        for (std::size_t i = 0; i < text.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            text[i] = (i % 77 == 76) ? '\n' : static_cast<char>('A' + (x >> 32) % 58);
        }
        tmp.write("src/first.txt", text);
    }
    tmp.write("src/last.txt", "the last file\n");
    const std::string archive = tmp.sub("solid.7z");
    sh(fmt::format("cd {} && 7zz a -bd -mx1 -ms=1000f16g {} first.txt last.txt >/dev/null", q(tmp.sub("src")), q(archive)));
    ASSERT_EQ(sh(fmt::format("7zz l -slt {} | grep -c '^Block = 0'", q(archive))), "2\n");
    PluginSession s(archive);
    auto r = s.call(pp::Op::OpenReadStream{"/last.txt"});
    auto* id = r.get_if<pp::Reply::StreamId>();
    ASSERT_TRUE(id) << error_text(r);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(is_ok(s.call(pp::Op::CloseReadStream{id->stream_id})));
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_EQ(s.list("/").size(), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double before = cpu_seconds(s.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpu_seconds(s.pid()) - before, 0.2) << "the plugin went on decoding";
}


// A job taking the files of a solid block in an order other than the
// stored one (the reverse, here) decodes the block twice at most, not once
// per file: the second pass keeps the files it passes for the requests to
// come. Each file as 7zz extracts it.
TEST(SevenzWriters, FilesOutOfStoredOrderDecodeTheBlockTwiceAtMost) {
    REQUIRE_TOOLS("7zz");
    TempFolder tmp;
    for (int i = 0; i < 12; ++i) tmp.write(fmt::format("src/f{:02}.txt", i), testing::sample_text(200000, 10 + i));
    const std::string archive = tmp.sub("solid.7z");
    sh(fmt::format("cd {} && 7zz a -bd -mx1 -ms=on {} . >/dev/null", q(tmp.sub("src")), q(archive)));
    const auto expected = extracted(archive, tmp.sub("x"));
    std::vector<std::string> stored;
    const std::string listing = sh(fmt::format("7zz l -slt {} | sed -n 's/^Path = //p' | tail -n +2", q(archive)));
    for (std::size_t at = 0; at < listing.size();) {
        const std::size_t end = listing.find('\n', at);
        stored.push_back(listing.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(stored.size(), 12u);
    auto plugin = SevenzPlugin::open(archive);
    ASSERT_FALSE(plugin->open_error);
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
        SCOPED_TRACE(*it);
        const std::string out = tmp.sub("out.bin");
        if ((it - stored.rbegin()) % 2 == 0) {
            auto got = plugin->read("/" + *it, UINT64_MAX);
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_TRUE(*got == expected.at(*it));
        } else {
            auto r = plugin->download_local("/" + *it, out, 0, UINT64_MAX);
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_TRUE(test_support::read_file(out) == expected.at(*it));
        }
    }
    EXPECT_LE(plugin->blocks_decoded(), 2u);
    EXPECT_EQ(plugin->kept_bytes(), 0u) << "every kept file was served";
}

// A solid LZMA2 block 7zz wrote with four threads: a dictionary reset at
// every MiB, so that it cuts into parts that decode on their own, with
// files of 400 KB lying across the cuts.
struct CutBlock {
    TempFolder tmp;
    std::string archive;
    std::map<std::string, std::string> expected;  // as 7zz extracts them
    std::shared_ptr<const Archive> index;
    std::vector<Lzma2Part> parts;

    CutBlock() {
        for (int i = 0; i < 12; ++i) tmp.write(fmt::format("src/f{:02}.txt", i), testing::sample_text(400000, 30 + i));
        archive = tmp.sub("cut.7z");
        sh(fmt::format("cd {} && 7zz a -bd -mmt4 -ms=on -m0=LZMA2:d=1m:c=1m {} . >/dev/null", q(tmp.sub("src")),
                       q(archive)));
        expected = extracted(archive, tmp.sub("x"));
        reload();
    }
    void reload() {
        base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        auto a = read_archive(fd.get(), "");
        if (!a) throw std::runtime_error(a.error().text);
        index = *a;
        FdPackSource source(fd.get());
        parts = lzma2_parts(source, *index, 0, 1 << 20);
    }
    std::string name(std::uint32_t file) const { return std::string(index->name(index->files[file])); }
    std::string data(const KeptData& kept) const {
        std::string out(kept.size(), '\0');
        if (::pread(kept.fd(), out.data(), out.size(), static_cast<off_t>(kept.offset())) !=
            static_cast<ssize_t>(out.size()))
            return "(short read)";
        return out;
    }
};

// The parts of a cut block are decoded by several workers and the files
// across the cuts are put together from two of them: every order of asking
// and every budget gives 7zz's bytes, and each part is decoded once when
// the budget holds the block.
TEST(SevenzStore, PartsOfABlockDecodeOnTheirOwnCores) {
    REQUIRE_TOOLS("7zz");
    CutBlock block;
    ASSERT_EQ(block.index->folders.size(), 1u);
    ASSERT_GE(block.parts.size(), 4u) << "7zz did not reset the dictionary";
    std::vector<std::uint32_t> stored;
    for (std::uint32_t i = 0; i < block.index->files.size(); ++i)
        if (block.index->files[i].has_stream) stored.push_back(i);
    ASSERT_EQ(stored.size(), 12u);
    struct Case {
        const char* label;
        bool reverse;
        std::uint64_t budget;
        bool ahead;
    };
    for (const Case c : {Case{"stored order", false, 2ull << 30, false}, Case{"reverse", true, 2ull << 30, false},
                         Case{"reverse, decoded ahead", true, 2ull << 30, true},
                         Case{"reverse, a budget of one file", true, 400000, true}}) {
        SCOPED_TRACE(c.label);
        DecodeStore store(block.archive, block.index, "", {.threads = 4, .budget = c.budget, .min_part = 1 << 20});
        if (c.ahead) store.prefetch(stored);
        std::vector<std::uint32_t> order = stored;
        if (c.reverse) std::reverse(order.begin(), order.end());
        for (std::uint32_t file : order) {
            auto kept = store.take(file);
            ASSERT_TRUE(kept) << block.name(file) << ": " << kept.error().text;
            EXPECT_TRUE(block.data(*kept) == block.expected.at(block.name(file))) << block.name(file);
        }
        if (c.budget > 400000) {
            EXPECT_EQ(store.decodes(), block.parts.size());
        }
        EXPECT_EQ(store.kept_bytes(), 0u);
    }
}

// Damage in one part of a cut block fails the files of that part only;
// the files of the other parts come out as 7zz made them. The same for a
// damaged block of an archive of one block per file, through the plugin's
// copy-out, in the order a folder copy asks (the blocks decoded ahead).
TEST(SevenzStore, ADamagedPartFailsOnlyItsFiles) {
    REQUIRE_TOOLS("7zz");
    CutBlock block;
    ASSERT_GE(block.parts.size(), 4u);
    const Lzma2Part hit = block.parts[1];
    {
        std::string bytes = test_support::read_file(block.archive);
        for (std::uint64_t i = hit.pack_offset + hit.pack_size / 2; i < hit.pack_offset + hit.pack_size / 2 + 64; ++i)
            bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
        test_support::write_file(block.archive, bytes);
    }
    DecodeStore store(block.archive, block.index, "", {.threads = 4, .min_part = 1 << 20});
    std::size_t failed = 0;
    std::uint64_t at = 0;
    for (std::uint32_t i = 0; i < block.index->files.size(); ++i) {
        const FileEntry& f = block.index->files[i];
        if (!f.has_stream) continue;
        const bool touches = at < hit.unpack_start + hit.unpack_size && at + f.size > hit.unpack_start;
        at += f.size;
        SCOPED_TRACE(block.name(i));
        auto kept = store.take(i);
        if (!touches) {
            ASSERT_TRUE(kept) << kept.error().text;
            EXPECT_TRUE(block.data(*kept) == block.expected.at(block.name(i)));
        } else if (kept) {
            EXPECT_TRUE(block.data(*kept) == block.expected.at(block.name(i))) << "damaged data served";
        } else {
            ++failed;
        }
    }
    EXPECT_GE(failed, 1u);

    TempFolder tmp;
    for (int i = 0; i < 30; ++i)
        tmp.write(fmt::format("src/d{}/f{:02}.txt", i % 3, i), testing::sample_text(20000 + 1000 * i, 60 + i));
    const std::string flat = tmp.sub("flat.7z");
    sh(fmt::format("cd {} && 7zz a -bd -ms=off {} . >/dev/null", q(tmp.sub("src")), q(flat)));
    const auto expected = extracted(flat, tmp.sub("x"));
    auto plugin = SevenzPlugin::open(flat);
    ASSERT_FALSE(plugin->open_error);
    ASSERT_EQ(plugin->archive->folders.size(), 30u);
    // The packed stream of the file d1/f04.txt, damaged.
    std::uint32_t victim = 0;
    for (std::uint32_t i = 0; i < plugin->archive->files.size(); ++i)
        if (plugin->archive->name(plugin->archive->files[i]) == "d1/f04.txt") victim = i;
    const std::uint32_t vb = plugin->archive->files[victim].folder;
    {
        std::string bytes = test_support::read_file(flat);
        const std::uint64_t off = plugin->archive->pack_offsets[plugin->archive->folders[vb].first_pack];
        for (std::uint64_t i = off + 8; i < off + 40; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
        test_support::write_file(flat, bytes);
    }
    for (const auto& [name, data] : expected) {
        SCOPED_TRACE(name);
        const std::string out = tmp.sub("out/" + name);
        std::filesystem::create_directories(std::filesystem::path(out).parent_path());
        auto r = plugin->download_local("/" + name, out, 0, UINT64_MAX);
        if (name == "d1/f04.txt") {
            EXPECT_FALSE(r);
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_TRUE(test_support::read_file(out) == data);
        }
    }
}

// Files kept for later requests take no descriptor each: a job over a
// block of more files than the process may open is served whole.
TEST(SevenzStore, KeptFilesNeedNoDescriptorEach) {
    REQUIRE_TOOLS("7zz");
    TempFolder tmp;
    for (int i = 0; i < 150; ++i) tmp.write(fmt::format("src/f{:03}.txt", i), testing::sample_text(3000, i));
    const std::string archive = tmp.sub("many.7z");
    sh(fmt::format("cd {} && 7zz a -bd -ms=on {} . >/dev/null", q(tmp.sub("src")), q(archive)));
    const auto expected = extracted(archive, tmp.sub("x"));
    auto child = test_support::run_in_child([&] {
        const rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        auto plugin = SevenzPlugin::open(archive);
        if (plugin->open_error) return 3;
        const std::string out = tmp.sub("out.txt");
        for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
            auto r = plugin->download_local("/" + it->first, out, 0, UINT64_MAX);
            if (!r) {
                std::fputs(r.error().message.c_str(), stdout);
                return 4;
            }
            if (test_support::read_file(out) != it->second) return 5;
        }
        return 0;
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.code, 0) << child.out;
}

}  // namespace
}  // namespace zorvik::sevenvane

namespace zorvik::sevenvane {
namespace {

// The paths of the files (not folders) of an archive in the order it
// stores them, as 7zz lists them.
std::vector<std::string> stored_files(const std::string& archive) {
    const std::string listing = sh(fmt::format("7zz l -slt {}", q(archive)));
    std::vector<std::string> out;
    std::istringstream lines(listing.substr(listing.find("----------")));
    std::string line, path;
    while (std::getline(lines, line)) {
        if (line.starts_with("Path = ")) path = line.substr(7);
        if (line.starts_with("Attributes = ") && !line.starts_with("Attributes = D")) out.push_back(path);
    }
    return out;
}

// A tree copied out in one batch, as the host's copy engine asks for it
// (another order than the stored one, a name that is not there, a folder):
// each file comes as `7zz x` writes it and is told of once, in the order
// the archive stores it (block by block, the files of a block in turn); its
// listed mode and time are the ones 7zz gives it; a damaged file fails
// alone. Solid, one block per file, a block 7zz cut for its threads (parts
// decoded on several cores), damage in a packed stream and in a stored CRC.
TEST(SevenzBatch, FilesComeInStoredOrderAsSevenZipExtractsThem) {
    REQUIRE_TOOLS("7zz", "python3");
    TempFolder tmp;
    for (int i = 0; i < 40; ++i) {
        const std::size_t size = i % 7 == 0 ? 300000 + 1000 * i : 2000 + 100 * i;
        tmp.write(fmt::format("src/d{}/f{:02}.txt", i % 4, i), testing::sample_text(size, 40 + i));
    }
    tmp.write("src/empty", "");
    tmp.write("src/run.sh", "#!/bin/sh\necho hi\n");
    tmp.write("src/big.txt", testing::sample_text(40u << 20, 9));
    ASSERT_EQ(::chmod(tmp.sub("src/run.sh").c_str(), 0750), 0);
    sh(fmt::format("touch -d 2001-02-03T04:05:06 {}", q(tmp.sub("src/run.sh"))));
    const mode_t mask = base::process_umask().value_or(022);
    struct Case {
        const char* label;
        const char* switches;
        const char* damage;  // "": none, "pack": the packed stream of the victim, "crc": its stored CRC
    };
    const std::string victim = "d1/f05.txt";
    int n = 0;
    for (const Case c : {Case{"solid", "-ms=on", ""}, Case{"one block per file", "-ms=off", "pack"},
                         Case{"cut for four threads", "-ms=on -mmt4 -m0=LZMA2:d=4m:c=4m", ""},
                         Case{"a wrong CRC in a solid block", "-ms=on -mhc=off", "crc"}}) {
        SCOPED_TRACE(c.label);
        const std::string archive = tmp.sub(fmt::format("{}.7z", ++n));
        sh(fmt::format("cd {} && 7zz a -bd -y {} {} . >/dev/null", q(tmp.sub("src")), c.switches, q(archive)));
        const std::string oracle = tmp.sub(fmt::format("x{}", n));
        const auto expected = extracted(archive, oracle);
        if (std::string(c.damage) == "pack") {
            auto plugin = SevenzPlugin::open(archive);
            ASSERT_FALSE(plugin->open_error);
            std::uint32_t file = 0;
            for (std::uint32_t i = 0; i < plugin->archive->files.size(); ++i)
                if (plugin->archive->name(plugin->archive->files[i]) == victim) file = i;
            const Folder& block = plugin->archive->folders[plugin->archive->files[file].folder];
            ASSERT_EQ(block.file_count, 1u);
            std::string bytes = test_support::read_file(archive);
            const std::uint64_t off = plugin->archive->pack_offsets[block.first_pack];
            for (std::uint64_t i = off + 8; i < off + 40; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
            test_support::write_file(archive, bytes);
        } else if (std::string(c.damage) == "crc") {
            flip_stored_crc(archive, expected.at(victim));
        }
        std::vector<std::string> keys;
        for (auto it = expected.rbegin(); it != expected.rend(); ++it) keys.push_back("/" + it->first);
        keys.insert(keys.begin() + 5, "/nope.txt");
        keys.insert(keys.begin() + 9, "/d2");
        pp::Op::DownloadBatch batch;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::string out = tmp.write(fmt::format("out{}/{}", n, i), "what was here before, longer than some files");
            batch.items.push_back({keys[i], out});
        }
        PluginSession s(archive);
        auto caps = s.call(pp::Op::QueryCaps{});
        ASSERT_TRUE(caps.get_if<pp::Reply::Caps>() && caps.get_if<pp::Reply::Caps>()->caps.can_download_batch);
        std::vector<pp::PluginMessage::ItemDone> items;
        auto reply = s.call(batch, nullptr, &items);
        ASSERT_TRUE(is_ok(reply)) << error_text(reply);
        ASSERT_EQ(items.size(), keys.size());
        std::vector<bool> told(keys.size(), false);
        std::vector<std::string> order;
        for (const auto& item : items) {
            ASSERT_LT(item.index, keys.size());
            EXPECT_FALSE(told[item.index]) << keys[item.index] << " told twice";
            told[item.index] = true;
            const std::string name = keys[item.index].substr(1);
            SCOPED_TRACE(name);
            if (name == "nope.txt") {
                EXPECT_TRUE(item.failed && item.kind == pp::PluginErrorKind::NotFound) << item.message;
                continue;
            }
            if (name == "d2") {
                EXPECT_TRUE(item.failed && item.kind == pp::PluginErrorKind::NotADirectory) << item.message;
                continue;
            }
            order.push_back(name);
            if (c.damage[0] && name == victim) {
                EXPECT_TRUE(item.failed) << "damaged data served as a copy";
                continue;
            }
            ASSERT_FALSE(item.failed) << item.message;
            EXPECT_TRUE(test_support::read_file(batch.items[item.index].local_destination) == expected.at(name));
            // The mode and time the host gives the copy: 7zz's.
            struct stat want;
            ASSERT_EQ(::stat(fmt::format("{}/{}", oracle, name).c_str(), &want), 0);
            const auto entry = test_support::entry_of(s.call(pp::Op::Stat{"/" + name}));
            EXPECT_EQ(entry.mode & 0777 & ~mask, want.st_mode & 0777);
            ASSERT_TRUE(entry.mtime);
            EXPECT_EQ(static_cast<std::time_t>(*entry.mtime), want.st_mtime);
        }
        EXPECT_EQ(order, stored_files(archive));
    }
}

// Files the host has the plugin make, solid and one block per file: each
// comes out whole with the mode, time and name asked for, beside files
// written into the host's own; the items that must fail fail alone and
// leave no file.
TEST(SevenzBatch, FilesItMakesComeWholeWithTheirModeTimeAndName) {
    REQUIRE_TOOLS("7zz");
    TempFolder tmp;
    std::vector<test_support::BatchFile> files;
    for (int i = 0; i < 12; ++i) {
        files.push_back({fmt::format("/top/f{:02}", i), testing::sample_text(100 + 30000 * static_cast<std::size_t>(i), i),
                         i % 2 ? 0640u : 0755u, 1'700'000'000 + i});
        tmp.write("src" + files.back().source, files.back().data);
    }
    files.push_back({"/top/empty", "", 0600, 1'600'000'000});
    tmp.write("src/top/empty", "");
    int n = 0;
    for (const char* switches : {"-ms=on", "-ms=off"}) {
        SCOPED_TRACE(switches);
        const std::string archive = tmp.sub(fmt::format("{}.7z", ++n));
        sh(fmt::format("cd {} && 7zz a -bd -y {} {} top >/dev/null", q(tmp.sub("src")), switches, q(archive)));
        PluginSession plugin(archive);
        auto caps = plugin.call(pp::Op::QueryCaps{});
        ASSERT_TRUE(caps.get_if<pp::Reply::Caps>() && caps.get_if<pp::Reply::Caps>()->caps.can_create_batch_files);
        test_support::expect_batch_copies(plugin, files, tmp.sub(fmt::format("out{}", n)));
        test_support::expect_batch_refusals(plugin, files[3], "/top", tmp.sub(fmt::format("refused{}", n)));
        // Every file made and named here, backwards: made by several
        // writers at once, each told of once, none left under a temporary name.
        const std::string out = tmp.sub(fmt::format("made{}", n));
        fs::create_directories(out);
        pp::Op::DownloadBatch batch;
        for (auto f = files.rbegin(); f != files.rend(); ++f) {
            batch.items.push_back(test_support::made_item(*f, fmt::format("{}/.t{}", out, batch.items.size()),
                                                          out + f->source.substr(f->source.rfind('/'))));
        }
        std::vector<pp::PluginMessage::ItemDone> told;
        auto reply = plugin.call(batch, nullptr, &told);
        ASSERT_TRUE(is_ok(reply)) << error_text(reply);
        std::set<std::uint64_t> seen;
        for (const auto& item : told) {
            EXPECT_FALSE(item.failed) << item.message;
            EXPECT_TRUE(seen.insert(item.index).second) << "told twice: " << item.index;
        }
        EXPECT_EQ(seen.size(), files.size());
        EXPECT_EQ(test_support::names_in(out).size(), files.size()) << "a temporary was left";
        for (const auto& f : files) {
            const std::string path = out + f.source.substr(f.source.rfind('/'));
            SCOPED_TRACE(path);
            EXPECT_TRUE(test_support::read_file(path) == f.data);
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, f.mode & ~base::process_umask().value_or(022));
            EXPECT_EQ(static_cast<std::int64_t>(st.st_mtime), *f.mtime);
        }
    }
    // A cancel while the batch waits on a target: only what was told of is left.
    std::vector<test_support::BatchFile> ordered(files.begin(), files.begin() + 12);
    test_support::expect_batch_cancel_leaves_only_told(testing::sevenvane_path(), tmp.sub("2.7z"), ordered,
                                                       tmp.sub("cancelled"));
}

// A copy out of a slow archive (blocks of 640 MiB, one LZMA stream each)
// cancelled while the plugin decodes: the answer comes at once, no worker
// decodes on behind it (the blocks of the folder decoded ahead included),
// and the next request is served at once. Per file, as the host copies a
// large file, and as a batch.
TEST(SevenzBatch, ACancelStopsEveryDecodeOfTheRequest) {
    REQUIRE_TOOLS("7zz", "truncate");
    TempFolder tmp;
    tmp.write("src/top/a.txt", "first");
    for (const char* big : {"big1.bin", "big2.bin"}) sh(fmt::format("truncate -s 640M {}", q(tmp.sub(std::string("src/top/") + big))));
    const std::string archive = tmp.sub("slow.7z");
    sh(fmt::format("cd {} && 7zz a -bd -ms=off -mx1 -m0=LZMA {} top >/dev/null", q(tmp.sub("src")), q(archive)));
    auto session = test_support::PluginSession::start({.program = testing::sevenvane_path(), .args = {archive}});
    ASSERT_TRUE(session) << session.error();
    const int fd = session->fd();
    const std::string out = tmp.write("out/big1.bin", "");
    const std::string small = tmp.write("out/a.txt", "");
    struct Case {
        const char* label;
        pp::Op op;
    };
    const Case cases[] = {
        {"per file", pp::Op::DownloadLocal{"/top/big1.bin", out, 0, UINT64_MAX}},
        {"batch", pp::Op::DownloadBatch{{{"/top/big2.bin", out}, {"/top/a.txt", small}, {"/top/big1.bin", tmp.write("out/2", "")}}}},
    };
    std::uint64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.op.kind() == pp::OpKind::DownloadLocal) {
            // A first file: the second read of the job has the folder's blocks decoded ahead.
            auto first = session->call(pp::Op::DownloadLocal{"/top/a.txt", small, 0, UINT64_MAX});
            ASSERT_TRUE(first && is_ok(*first));
        }
        ASSERT_TRUE(pp::write_message(fd, pp::PluginMessage::Request{++id, c.op}));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const auto cancelled = std::chrono::steady_clock::now();
        ASSERT_TRUE(pp::write_message(fd, pp::PluginMessage::Cancel{id}));
        std::vector<pp::PluginMessage::ItemDone> items;
        auto reply = test_support::await_answer(fd, id, nullptr, &items);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1)) << "the copy went on after the cancel";
        EXPECT_EQ(error_text(*reply), "cancelled");
        if (c.op.kind() == pp::OpKind::DownloadBatch) {
            // The small file, stored first, was done and told of; no other.
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0].index, 1u);
            EXPECT_EQ(test_support::read_file(small), "first");
        }
        // Idle: nothing decodes behind the answer.
        const double before = cpu_seconds(session->pid());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_LT(cpu_seconds(session->pid()) - before, 0.3) << "the plugin went on decoding";
        // And ready: the next request is answered at once.
        const auto listed_at = std::chrono::steady_clock::now();
        auto listed = session->call(pp::Op::List{"/top"});
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(test_support::entries_of(*listed).size(), 3u);
        EXPECT_LT(std::chrono::steady_clock::now() - listed_at, std::chrono::milliseconds(300));
    }
}

}  // namespace
}  // namespace zorvik::sevenvane
