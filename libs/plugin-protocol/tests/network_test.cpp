// What network plugins share: the listings they keep for a job and the
// download limit, the connection arguments.
#include <gtest/gtest.h>

#include "zorvik/plugin_protocol/listing_memory.hpp"
#include "zorvik/plugin_protocol/network.hpp"

namespace zorvik::plugin_protocol {
namespace {

WireEntry entry(const char* name, bool dir = false, std::uint64_t size = 0) {
    WireEntry e;
    e.name = name;
    e.is_dir = dir;
    e.size = size;
    return e;
}

TEST(ListingMemory, AnswersFromAListingUntilThePluginChangesAName) {
    using K = ListingMemory::Known;
    ListingMemory m;
    m.remember("/d", {entry("a.txt", false, 5), entry("sub", true)}, true);
    m.remember("/d/sub", {entry("x")}, true);
    WireEntry e;
    EXPECT_EQ(m.lookup("/d/a.txt", e), K::Entry);
    EXPECT_EQ(e.size, 5u);
    EXPECT_EQ(m.lookup("/d/none", e), K::Missing);
    EXPECT_EQ(m.lookup("/elsewhere/a", e), K::Ask) << "a folder never listed";
    EXPECT_EQ(m.lookup("/", e), K::Ask);
    EXPECT_TRUE(m.known_folder("/d"));
    EXPECT_TRUE(m.known_folder("/d/sub"));
    EXPECT_FALSE(m.known_folder("/d/a.txt"));

    // Written by the plugin: asked again, until the server's answer is learned.
    m.changed("/d/a.txt", false);
    EXPECT_EQ(m.lookup("/d/a.txt", e), K::Ask);
    m.learned("/d/a.txt", entry("a.txt", false, 9));
    EXPECT_EQ(m.lookup("/d/a.txt", e), K::Entry);
    EXPECT_EQ(e.size, 9u);
    // Removed: gone, with what was kept below it.
    m.changed("/d/sub", true);
    EXPECT_EQ(m.lookup("/d/sub", e), K::Missing);
    EXPECT_EQ(m.lookup("/d/sub/x", e), K::Ask);
    EXPECT_FALSE(m.known_folder("/d/sub"));
    m.forget("/d");
    EXPECT_EQ(m.lookup("/d/a.txt", e), K::Ask);
}

TEST(DownloadLimit, ASmallMarginPastTheListedSize) {
    EXPECT_EQ(download_limit(0), 1u << 20);
    EXPECT_EQ(download_limit(100u << 20), (100u << 20) + (1u << 20) + (1u << 20));
    EXPECT_EQ(download_limit(kNoListedSize), kNoListedSize);
    EXPECT_EQ(download_limit(kNoListedSize - 5), kNoListedSize);
}

struct Args {
    std::string host = "default-host";
    std::uint16_t port = 21;
    std::string user = "anonymous";
    std::string password;
};

TEST(ConnectionArgs, FieldsInOrderAndDefaultsForWhatIsMissing) {
    struct Case {
        std::vector<std::string> args;
        Args want;
    };
    const Case cases[] = {
        {{}, {"default-host", 21, "anonymous", ""}},
        {{"example.org"}, {"example.org", 21, "anonymous", ""}},
        {{"h", "+2200", "u", "p", "ignored"}, {"h", 2200, "u", "p"}},
        {{"h", "not a port", "u"}, {"h", 21, "u", ""}},
        {{"h", "21", ""}, {"h", 21, "", ""}},
    };
    for (const Case& c : cases) {
        auto got = parse_connection_args<Args>(c.args);
        EXPECT_EQ(got.host, c.want.host);
        EXPECT_EQ(got.port, c.want.port);
        EXPECT_EQ(got.user, c.want.user);
        EXPECT_EQ(got.password, c.want.password);
    }
}

}  // namespace
}  // namespace zorvik::plugin_protocol
