#include "plugin_client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

namespace zorvik::vane_testing {

namespace fs = std::filesystem;
using pp::Op;
using pp::Reply;

std::string pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

void expect_every_read(PluginClient& plugin, const std::string& path, const std::string& want,
                       const std::string& scratch, bool streams) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(bytes_of(plugin.reply(Op::Read{path, ~std::uint64_t{0}})) == want);
    const std::size_t at = want.size() / 3;
    EXPECT_TRUE(bytes_of(plugin.reply(Op::ReadRange{path, at, 70'000})) == want.substr(at, 70'000));
    ::unlink(scratch.c_str());
    auto r = plugin.reply(Op::DownloadLocal{path, scratch, 0, ~std::uint64_t{0}});
    ASSERT_NE(r.get_if<Reply::Ok>(), nullptr) << describe(r);
    EXPECT_TRUE(read_file(scratch) == want);
    if (!streams) return;
    auto id = plugin.reply(Op::OpenReadStream{path});
    ASSERT_NE(id.get_if<Reply::StreamId>(), nullptr) << describe(id);
    std::string streamed;
    for (int i = 0; i < 100'000; ++i) {
        auto chunk = plugin.reply(Op::ReadStreamNext{id.get_if<Reply::StreamId>()->stream_id});
        ASSERT_NE(chunk.get_if<Reply::Bytes>(), nullptr) << describe(chunk);
        if (chunk.get_if<Reply::Bytes>()->data.empty()) break;
        streamed += chunk.get_if<Reply::Bytes>()->data;
    }
    EXPECT_TRUE(streamed == want);
}

TreeCount compare_extracted_tree(PluginClient& plugin, const std::string& root, const std::string& scratch,
                                 const TreeCheck& check) {
    TreeCount count;
    for (const auto& it : fs::recursive_directory_iterator(root)) {
        const std::string rel = "/" + it.path().lexically_relative(root).string();
        SCOPED_TRACE(rel);
        struct stat st {};
        EXPECT_EQ(::lstat(it.path().c_str(), &st), 0);
        const pp::WireEntry e = entry_of(plugin.reply(Op::Stat{rel}));
        EXPECT_EQ(e.is_dir, S_ISDIR(st.st_mode));
        EXPECT_EQ(e.is_symlink, S_ISLNK(st.st_mode));
        EXPECT_TRUE(e.mtime.has_value());
        // A folder's time is the oracle's own once it wrote into the folder.
        if (e.mtime && (S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && check.link_times))) {
            EXPECT_EQ(*e.mtime, static_cast<std::uint64_t>(st.st_mtime));
        }
        if (S_ISLNK(st.st_mode)) {
            // A link's own mode means nothing on Linux; its size is its target's.
            const std::string target = fs::read_symlink(it.path()).string();
            EXPECT_EQ(e.size, target.size());
            expect_every_read(plugin, rel, target, scratch, check.streams);
            ++count.links;
        } else if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(e.mode, st.st_mode & 07777);
            EXPECT_EQ(e.size, static_cast<std::uint64_t>(st.st_size));
            expect_every_read(plugin, rel, read_file(it.path()), scratch, check.streams);
            ++count.files;
        }
    }
    return count;
}

}  // namespace zorvik::vane_testing
