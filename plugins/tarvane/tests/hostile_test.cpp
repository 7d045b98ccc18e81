// Hostile archives, made by small generators at test time: names that are
// deep or huge, sizes that wrap, sparse maps without end, entries cut short,
// and a host that dies while the plugin is busy with its archive. None may
// make the index take more than a bounded amount of memory or time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tar_index.hpp"
#include "zorvik/base/process.hpp"
#include "zorvik/base/unique_fd.hpp"
#include "zorvik/test_support/test_support.hpp"
#include "zorvik/base/unix_socket.hpp"

namespace zorvik::tarvane {
namespace {

namespace pp = plugin_protocol;
using pp::Op;
using pp::PluginErrorKind;
using pp::Reply;

constexpr std::uint64_t kNoCap = ~std::uint64_t{0};

// ---- generators ----

void set_checksum(char* h) {
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
    std::string cks = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, cks.data(), 6);
    h[154] = '\0';
    h[155] = ' ';
}

// A header whose 12-byte size field is given as raw bytes.
std::string header(const std::string& name, char type, const std::string& size_field, bool gnu = false) {
    char h[512] = {};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    std::memcpy(h + 100, "0000644", 7);
    std::memcpy(h + 108, "0000000", 7);
    std::memcpy(h + 116, "0000000", 7);
    std::memcpy(h + 124, size_field.data(), std::min<std::size_t>(size_field.size(), 12));
    std::memcpy(h + 136, "00000001750", 11);
    h[156] = type;
    std::memcpy(h + 257, gnu ? "ustar  \0" : "ustar\0" "00", 8);
    set_checksum(h);
    return std::string(h, 512);
}

std::string octal(std::uint64_t v) { return fmt::format("{:011o}", v); }

std::string base256(std::uint64_t v) {
    std::string f(12, '\0');
    f[0] = static_cast<char>(0x80);
    for (int i = 11; i >= 4; --i, v >>= 8) f[i] = static_cast<char>(v & 0xff);
    return f;
}

std::string padded(std::string data) {
    data.append((512 - data.size() % 512) % 512, '\0');
    return data;
}

// Writes a gzip file from pieces produced by `gen`, so that archives of
// hundreds of MiB cost a few KiB on disk.
void write_gzip(const std::string& path, const std::function<void(const std::function<void(std::string_view)>&)>& gen) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    codec::FdWriter file(fd.get());
    auto enc = codec::open_encoder(codec::Format::Gzip, {1, 1}, file);
    ASSERT_TRUE(enc.has_value());
    gen([&](std::string_view bytes) { ASSERT_TRUE((*enc)->write(bytes.data(), bytes.size()).has_value()); });
    ASSERT_TRUE((*enc)->finish().has_value());
}

// ---- running the index where it can do no harm ----

struct Outcome {
    bool finished = false;
    std::string error;         // the kept start-up error, or empty
    std::uint64_t peak_kib = 0;  // peak resident memory during the build
    double seconds = 0;
};

std::uint64_t peak_rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    return 0;
}

// Builds the index in a child process with a 2 GiB address-space limit and
// a deadline, and reports what the build kept and what it cost.
Outcome index_in_child(const std::string& path, TarCompression compression, int deadline_s = 20) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        rlimit as{2ull << 30, 2ull << 30};
        ::setrlimit(RLIMIT_AS, &as);
        // Start the peak count afresh: what the parent held does not count.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        std::uint64_t before = peak_rss_kib();
        TarIndex idx = tar_build_index(path, compression);
        std::string msg = fmt::format("{}\n{}", peak_rss_kib() - std::min(before, peak_rss_kib()),
                                      idx.open_error.value_or(""));
        (void)!::write(p[1], msg.data(), msg.size());
        ::_exit(0);
    }
    ::close(p[1]);
    Outcome out;
    std::string text;
    pollfd pfd{p[0], POLLIN, 0};
    auto deadline = t0 + std::chrono::seconds(deadline_s);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        char buf[4096];
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n <= 0) {
            out.finished = !text.empty();
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (out.finished) {
        auto nl = text.find('\n');
        out.peak_kib = std::stoull(text.substr(0, nl));
        out.error = text.substr(nl + 1);
    }
    return out;
}

void expect_refused(const Outcome& o, const std::string& starts, const std::string& contains = {}) {
    ASSERT_TRUE(o.finished) << "the build did not end within its time or memory (" << o.seconds << " s)";
    EXPECT_TRUE(o.error.starts_with(starts)) << o.error;
    EXPECT_NE(o.error.find(contains), std::string::npos) << o.error;
    EXPECT_LT(o.peak_kib, 96u * 1024) << "KiB at the peak";
    EXPECT_LT(o.seconds, 10.0);
}

// ---- the cases ----

TEST(HostileArchive, SizesThatWrapOrPassTheEndAreHeaderErrors) {
    test_support::TempFolder dir;
    std::string after = padded("x") + std::string(1024, '\0');
    const struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"base-256 size 2^64-512", header("a", '0', base256(~std::uint64_t{0} - 511)) + after},
        {"base-256 size 2^64-1", header("a", '0', base256(~std::uint64_t{0})) + after},
        {"pax size 2^64-1536",
         header("PaxHeaders/a", 'x', octal(31)) + padded("31 size=18446744073709550080\n") + header("a", '0', octal(0)) +
             after},
        {"octal size past the end", header("a", '0', octal(077777777777)) + after},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::write_file(dir.sub("w.tar"), c.bytes);
        expect_refused(index_in_child(dir.sub("w.tar"), TarCompression::None), "error reading header: ");
    }
}

TEST(HostileArchive, HugeAndDeepNamesAreRefusedNamingTheEntry) {
    test_support::TempFolder dir;
    // A 16 MiB GNU long name of "a/" repeated, in a gzip file of a few KiB.
    const std::uint64_t len = 16u << 20;
    write_gzip(dir.sub("long.tar.gz"), [&](const auto& put) {
        put(header("././@LongLink", 'L', octal(len), true));
        std::string piece;
        for (int i = 0; i < 32768; ++i) piece += "a/";
        for (std::uint64_t done = 0; done < len; done += piece.size()) put(piece);
        put(header("x", '0', octal(0), true));
        put(std::string(1024, '\0'));
    });
    expect_refused(index_in_child(dir.sub("long.tar.gz"), TarCompression::Gzip), "error reading header: ",
                   "long name of 16777216 bytes is longer than 65536: a/a/a/");

    // 5,000 components in a pax path of 10 KB.
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "d/";
    deep += "f";
    std::string rec = " path=" + deep + "\n";
    std::size_t rec_len = rec.size() + 5;
    std::string pax = std::to_string(rec_len) + rec;
    ASSERT_EQ(pax.size(), rec_len);
    testing::write_file(dir.sub("deep.tar"), header("PaxHeaders/f", 'x', octal(pax.size())) + padded(pax) +
                                                 header("f", '0', octal(0)) + std::string(1024, '\0'));
    expect_refused(index_in_child(dir.sub("deep.tar"), TarCompression::None), "error reading header: ",
                   "entry 0: a name of more than 4096 components: d/d/d/");

    // At the limit: 4,096 components, and a sibling; every ancestor stored once.
    std::string ok;
    for (int i = 0; i < 4095; ++i) ok += "d/";
    testing::TarBuilder b;
    b.pax({{"path", ok + "f"}}).entry("f", '0', "one").pax({{"path", ok + "g"}}).entry("g", '0', "two");
    testing::write_file(dir.sub("ok.tar"), b.finish());
    TarIndex idx = tar_build_index(dir.sub("ok.tar"), TarCompression::None);
    ASSERT_FALSE(idx.open_error) << *idx.open_error;
    EXPECT_EQ(idx.node_count(), 4095u + 2 + 1);
    EXPECT_EQ(idx.at("/" + ok + "g").size, 3u);
    EXPECT_LT(idx.memory_bytes(), 4u << 20);
}

// A GNU sparse header followed by `blocks` extension blocks of 21 pieces each.
void write_sparse(const std::string& path, std::uint64_t blocks, bool overlapping) {
    write_gzip(path, [&](const auto& put) {
        char h[512];
        std::string base = header("sp", 'S', octal(1u << 30), true);
        std::memcpy(h, base.data(), 512);
        std::string real = fmt::format("{:011o}", std::uint64_t{1} << 40);
        std::memcpy(h + 483, real.data(), 11);
        h[482] = 1;  // extended
        set_checksum(h);
        put(std::string_view(h, 512));
        std::uint64_t at = 0;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            char ext[512] = {};
            for (std::size_t i = 0; i < 21; ++i) {
                // One byte every two: in order, or all at offset 0.
                std::string o = fmt::format("{:011o}", overlapping ? 0 : at);
                std::memcpy(ext + i * 24, o.data(), 11);
                std::memcpy(ext + i * 24 + 12, "00000000001", 11);
                at += 2;
            }
            ext[504] = b + 1 < blocks ? 1 : 0;
            put(std::string_view(ext, 512));
        }
        put(std::string(1024, '\0'));
    });
}

TEST(HostileArchive, SparseMapsAreCheckedAsEachBlockIsRead) {
    test_support::TempFolder dir;
    // 400,000 extension blocks (200 MiB unpacked) of pieces that overlap.
    write_sparse(dir.sub("over.tar.gz"), 400'000, true);
    expect_refused(index_in_child(dir.sub("over.tar.gz"), TarCompression::Gzip), "error reading header: ",
                   "corrupt sparse map");
    // Pieces in order but more of them than any real file needs.
    write_sparse(dir.sub("many.tar.gz"), 60'000, false);
    expect_refused(index_in_child(dir.sub("many.tar.gz"), TarCompression::Gzip), "error reading header: ",
                   "sparse map of more than 1048576 pieces");
}

TEST(HostileArchive, EntriesCutShortAreErrorsOnEveryReadPath) {
    test_support::TempFolder dir;
    std::string big = testing::pattern(100'000, 3);
    std::string tar = testing::TarBuilder().entry("big", '0', big).entry("after", '0', "x").finish();
    std::string path = dir.sub("cut.tar");
    testing::write_file(path, tar);
    testing::PluginClient plugin(path);
    // Cut inside the entry's data after the plugin has indexed the archive.
    ASSERT_EQ(::truncate(path.c_str(), 512 + 40'000), 0);
    const std::string text = "unexpected end of archive: entry data ends after 40000 of 100000 bytes";
    auto is_cut = [&](const Reply& r) {
        auto* e = r.get_if<Reply::Error>();
        return e && e->kind == PluginErrorKind::Other && e->message.starts_with("unexpected end of archive");
    };
    EXPECT_TRUE(testing::is_error(plugin.reply(Op::Read{"/big", kNoCap}), PluginErrorKind::Other, text));
    EXPECT_TRUE(is_cut(plugin.reply(Op::ReadRange{"/big", 30'000, 20'000})));
    std::string out = dir.sub("out");
    EXPECT_TRUE(testing::is_error(plugin.reply(Op::DownloadLocal{"/big", out, 0, kNoCap}), PluginErrorKind::Other, text));
    auto id = testing::stream_id_of(plugin.reply(Op::OpenReadStream{"/big"}));
    for (;;) {
        Reply r = plugin.reply(Op::ReadStreamNext{id});
        if (r.get_if<Reply::Bytes>() && !r.get_if<Reply::Bytes>()->data.empty()) continue;
        EXPECT_TRUE(is_cut(r)) << testing::describe(r);
        break;
    }

    // The same through the scan cursor of a compressed archive.
    std::string gz = dir.sub("cut.tar.gz");
    write_gzip(gz, [&](const auto& put) { put(tar); });
    testing::PluginClient zplugin(gz);
    std::string bytes = testing::read_file(gz);
    testing::write_file(gz, bytes.substr(0, bytes.size() / 2));
    auto r = zplugin.reply(Op::DownloadLocal{"/big", out, 0, kNoCap});
    EXPECT_NE(r.get_if<Reply::Error>(), nullptr) << testing::describe(r);
}

TEST(HostileArchive, ThePluginDiesWithItsHostWhileItOpensTheArchive) {
    test_support::TempFolder dir;
    // A named pipe as the archive: opening it blocks until a writer comes.
    std::string fifo = dir.sub("stuck.tar");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string name = fmt::format("zv-plugin-{}-hostile.sock", ::getpid());
    auto listening = base::listen_abstract(name, 1);
    ASSERT_TRUE(listening) << listening.error();
    base::UniqueFd listener = std::move(*listening);

    // The "host" is a child that starts the plugin and then waits.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    std::string exe = testing::tarvane_path();
    pid_t host = ::fork();
    if (host == 0) {
        base::SpawnOptions opts;
        opts.argv = {exe, name, fifo};
        auto child = base::spawn(opts);
        pid_t plugin_pid = child ? child->pid() : -1;
        (void)!::write(p[1], &plugin_pid, sizeof plugin_pid);
        for (;;) ::pause();
    }
    ::close(p[1]);
    pid_t plugin_pid = -1;
    ASSERT_EQ(::read(p[0], &plugin_pid, sizeof plugin_pid), static_cast<ssize_t>(sizeof plugin_pid));
    ::close(p[0]);
    ASSERT_GT(plugin_pid, 0);
    base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn);
    ::usleep(200'000);  // the plugin is now blocked opening its archive
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    pollfd pfd{conn.get(), POLLIN, 0};
    bool ended = ::poll(&pfd, 1, 5000) == 1;
    char c;
    ended = ended && ::recv(conn.get(), &c, 1, 0) == 0;
    EXPECT_TRUE(ended) << "the plugin outlived its host";
    if (!ended) {
        // Let it go on: it finds its host gone and ends.
        int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
        ::kill(plugin_pid, SIGKILL);
    }
}

}  // namespace
}  // namespace zorvik::tarvane
