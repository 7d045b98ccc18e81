/*
 * Checks what the Vfs base class does when a file system overrides little of it. MinimalVfs
 * answers the calls it overrides with fixed successes, while read returns a settable string or
 * error. The tests then call methods it leaves to the base: ranged reads, which get their bytes
 * through read, and optional operations, which refuse or return an empty answer. The last test
 * needs no file system and compares the wording of each error.
 */
#include "zorvik/vfs/vfs.hpp"

#include <gtest/gtest.h>

namespace zorvik::vfs {
namespace {

// A file system that offers only what every implementation must.
class MinimalVfs : public Vfs {
public:
    // Each character equals its own offset, so an expected range can be read off directly: offset
    // 4, length 3 is "456".
    std::string contents = "0123456789";
    std::optional<VfsError> read_error;

    std::string scheme() const override { return "minimal"; }
    VfsResult<std::vector<VfsEntry>> list(const std::string&) override { return std::vector<VfsEntry>{}; }
    VfsResult<void> mkdir(const std::string&) override { return {}; }
    VfsResult<void> rename(const std::string&, const std::string&) override { return {}; }
    VfsResult<void> remove(const std::string&, bool) override { return {}; }
    VfsResult<void> trash(const std::string&) override { return {}; }
    VfsResult<std::string> read(const std::string&, std::uint64_t) override {
        // The error is tested first and copied out, so once set it fails every later read whatever
        // contents holds.
        if (read_error) return std::unexpected(*read_error);
        return contents;
    }
    VfsResult<void> write(const std::string&, std::string) override { return {}; }
    Capabilities capabilities() const override { return {}; }
    VfsResult<VfsEntry> stat(const std::string&) override { return VfsEntry{}; }
};

TEST(VfsDefaults, ReadRangeCutsTheWholeFile) {
    MinimalVfs fs;
    struct Case {
        std::uint64_t offset, length;
        const char* expected;
    };
    // A range is clipped to the ten bytes: offset 8 with length 10 leaves "89", and an offset at
    // or past the end gives an empty success, not an error. With offset 3 and length UINT64_MAX
    // the 64-bit sum wraps to 2, so an end computed as offset + length would lose the data.
    const Case cases[] = {{4, 3, "456"}, {8, 10, "89"}, {20, 1, ""}, {10, 5, ""},
                          {3, UINT64_MAX, "3456789"}, {UINT64_MAX, UINT64_MAX, ""}};
    for (const Case& c : cases) {
        auto got = fs.read_range("/f", c.offset, c.length);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.expected) << c.offset << "+" << c.length;
    }
    // Set after the successful cases because it stays in force; the text below shows that read's
    // error comes through unchanged.
    fs.read_error = VfsError(VfsErrorKind::NotFound, "/f");
    auto failed = fs.read_range("/f", 0, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "not found: /f");
}

TEST(VfsDefaults, RefusalsAndNoOps) {
    MinimalVfs fs;
    auto texts = std::vector<std::pair<VfsResult<void>, std::string>>{};
    texts.emplace_back(fs.write_chunk("/f", 0, "x"), "write_chunk not supported");
    texts.emplace_back(fs.pack("/a.zip", {}, 0, "", 0, false, nullptr), "pack not supported");
    texts.emplace_back(fs.add_local({}, nullptr), "add_local not supported");
    texts.emplace_back(fs.unlock("pw"), "unlock not supported");
    texts.emplace_back(fs.set_perms("/f", 0644), "set_perms not supported");
    texts.emplace_back(fs.upload_local("/l", "/r", 0, 1), "local transfer not supported");
    texts.emplace_back(fs.download_local("/r", "/l", 0, 1), "local transfer not supported");
    for (auto& [result, detail] : texts) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), VfsErrorKind::SchemeNotImplemented);
        EXPECT_EQ(result.error().text(), "scheme not yet implemented: " + detail);
    }
    EXPECT_EQ(fs.open_read_stream("/f").error().detail(), "read stream not supported");
    EXPECT_EQ(fs.read_stream_next(1).error().detail(), "read stream not supported");
    EXPECT_EQ(fs.stat_tree("/").error().detail(), "stat_tree not supported");
    // Closing succeeds even for an id that was never opened, unlike opening and reading.
    EXPECT_TRUE(fs.close_read_stream(7));
    EXPECT_EQ(fs.base_url(), "");
    EXPECT_FALSE(fs.plugin_spawn_info());
    EXPECT_EQ(fs.fork_connection(), nullptr);
}

TEST(VfsDefaults, ErrorTextTable) {
    const std::pair<VfsError, const char*> cases[] = {
        {VfsError::io("boom (os error 5)"), "io: boom (os error 5)"},
        {VfsError(VfsErrorKind::Join, "x"), "task join: x"},
        {VfsError(VfsErrorKind::NotADirectory, "x"), "not a directory: x"},
        {VfsError(VfsErrorKind::Trash, "x"), "trash: x"},
        {VfsError(VfsErrorKind::AlreadyExists, "x"), "target already exists: x"},
        {VfsError::too_large(10, 5), "file too large: 10 bytes (cap 5)"},
        {VfsError(VfsErrorKind::ReadOnly, "x"), "read-only filesystem: x"},
        {VfsError(VfsErrorKind::NotFound, "x"), "not found: x"},
        {VfsError(VfsErrorKind::Plugin, "x"), "plugin: x"},
        {VfsError(VfsErrorKind::SchemeNotImplemented, "x"), "scheme not yet implemented: x"},
        {VfsError(VfsErrorKind::PasswordRequired, "x"), "password required: x"},
        {VfsError(VfsErrorKind::WrongPassword, "x"), "wrong password: x"},
        {VfsError(VfsErrorKind::PermissionDenied, "x"), "permission denied: x"},
    };
    for (auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
    // Searching backwards from position 0 can match only at the start, making this a prefix test.
    // The system's message in between varies by platform, so only the prefix and the number are
    // checked.
    EXPECT_EQ(VfsError::from_errno(2).text().rfind("io: ", 0), 0u);
    EXPECT_NE(VfsError::from_errno(2).text().find("(os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace zorvik::vfs
