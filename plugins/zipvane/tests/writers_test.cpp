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

}  // namespace
}  // namespace zorvik::zipvane
