// What network plugins share: the listings they keep for a job and the
// download limit, the connection arguments.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "zorvik/plugin_protocol/listing_memory.hpp"
#include "zorvik/plugin_protocol/network.hpp"

namespace zorvik::plugin_protocol {
namespace {

// Sets just the fields these tests compare; the others keep the initial values of WireEntry.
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
    // The second listing is what makes /d/sub a known folder; being named as a folder in the
    // listing of /d is a separate matter.
    m.remember("/d", {entry("a.txt", false, 5), entry("sub", true)}, true);
    m.remember("/d/sub", {entry("x")}, true);
    WireEntry e;
    EXPECT_EQ(m.lookup("/d/a.txt", e), K::Entry);
    EXPECT_EQ(e.size, 5u);
    // Missing is a definite answer: /d was listed and the name is not in it. Ask means the memory
    // cannot tell and the server has to be consulted.
    EXPECT_EQ(m.lookup("/d/none", e), K::Missing);
    EXPECT_EQ(m.lookup("/elsewhere/a", e), K::Ask) << "a folder never listed";
    EXPECT_EQ(m.lookup("/", e), K::Ask);
    EXPECT_TRUE(m.known_folder("/d"));
    EXPECT_TRUE(m.known_folder("/d/sub"));
    EXPECT_FALSE(m.known_folder("/d/a.txt"));

    // Written by the plugin: asked again, until the server's answer is learned.
    m.changed("/d/a.txt", false);
    // The old size 5 must not be served after a write, while the rest of the listing stays usable.
    // learned() then puts the single entry back without a new listing.
    EXPECT_EQ(m.lookup("/d/a.txt", e), K::Ask);
    m.learned("/d/a.txt", entry("a.txt", false, 9));
    EXPECT_EQ(m.lookup("/d/a.txt", e), K::Entry);
    EXPECT_EQ(e.size, 9u);
    // Removed: gone, with what was kept below it.
    m.changed("/d/sub", true);
    // The parent's listing still answers for the removed name, but the listing of /d/sub itself is
    // dropped, so a path below it is Ask and not Missing.
    EXPECT_EQ(m.lookup("/d/sub", e), K::Missing);
    EXPECT_EQ(m.lookup("/d/sub/x", e), K::Ask);
    EXPECT_FALSE(m.known_folder("/d/sub"));
    m.forget("/d");
    EXPECT_EQ(m.lookup("/d/a.txt", e), K::Ask);
}

TEST(ListingMemory, AListingThatRunsOutInUseIsListedAgainOnce) {
    using namespace std::chrono_literals;
    // Short enough to wait for. Six tenths of it is 60 ms: one such sleep stays inside the window
    // and two, 120 ms, run past it.
    constexpr auto kWindow = 100ms;
    auto names = [](int n) {
        std::vector<WireEntry> out;
        for (int i = 0; i < n; ++i) out.push_back(entry(("f" + std::to_string(i)).c_str()));
        return out;
    };
    // How many questions the folder answered, how large it is, and whether
    // it was still answering late in its time: whether listing it again
    // when it runs out is worth it.
    struct Case {
        const char* what;
        int answers;
        int entries;
        bool late;
        bool renew;
    };
    // Each row without renewal lacks something the first one has: enough questions for the
    // folder's size, more than a couple of questions at all, or questions late in the window.
    const Case cases[] = {
        {"a copy into a folder, still going", 40, 20, true, true},
        {"a few questions about a large folder", 20, 5000, true, false},
        {"a folder asked twice", 2, 0, true, false},
        {"questions only right after it was listed", 40, 20, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ListingMemory m(kWindow);
        m.remember("/d", names(c.entries), true);
        if (c.late) std::this_thread::sleep_for(kWindow * 6 / 10);
        // The modulus is one more than the number of entries, so with 20 entries f20 is asked too
        // and answered Missing, which is also an answer. It also avoids a division by zero for the
        // empty folder.
        WireEntry e;
        for (int i = 0; i < c.answers; ++i)
            EXPECT_NE(m.lookup(fmt::format("/d/f{}", i % (c.entries + 1)), e), ListingMemory::Known::Ask);
        // Early questions leave the whole window still to pass, so that case sleeps 160 ms instead
        // of 60.
        std::this_thread::sleep_for(kWindow * 6 / 10 + (c.late ? 0ms : kWindow));
        std::vector<std::string> relisted;
        bool lists = false;  // the first listing again fails
        auto relist = [&](const std::string& dir) {
            relisted.push_back(dir);
            if (lists) m.remember(dir, names(1), true);
            return lists;
        };
        EXPECT_EQ(m.lookup_or_relist("/d/f0", e, relist), ListingMemory::Known::Ask);
        EXPECT_EQ(relisted, c.renew ? std::vector<std::string>{"/d"} : std::vector<std::string>{});
        // The callback would succeed now, yet it is not called again: the failed attempt has used
        // up the one renewal for this run-out.
        lists = true;
        EXPECT_EQ(m.lookup_or_relist("/d/f0", e, relist), ListingMemory::Known::Ask) << "once per run-out";
        EXPECT_EQ(relisted.size(), c.renew ? 1u : 0u);
    }
    // Listed again: the question is answered from the new listing.
    ListingMemory m(kWindow);
    m.remember("/d", names(4), true);
    std::this_thread::sleep_for(kWindow * 6 / 10);
    WireEntry e;
    for (int i = 0; i < 40; ++i) ASSERT_NE(m.lookup(fmt::format("/d/f{}", i % 8), e), ListingMemory::Known::Ask);
    std::this_thread::sleep_for(kWindow * 6 / 10);
    // The callback changes the memory while lookup_or_relist is still running, and that call then
    // answers from the new listing.
    auto relist = [&](const std::string& dir) {
        m.remember(dir, {entry("f0", false, 7)}, true);
        return true;
    };
    EXPECT_EQ(m.lookup_or_relist("/d/f0", e, relist), ListingMemory::Known::Entry);
    EXPECT_EQ(e.size, 7u);
    // f1 was in the old listing, so Missing shows that the new listing replaces the old one and is
    // not merged into it.
    EXPECT_EQ(m.lookup_or_relist("/d/f1", e, relist), ListingMemory::Known::Missing);
}

TEST(DownloadLimit, ASmallMarginPastTheListedSize) {
    EXPECT_EQ(download_limit(0), 1u << 20);
    // The margin grows with the size: 100 MiB gets one hundredth, 1 MiB, on top of the fixed 1
    // MiB. An unlisted size stays unlimited, and a sum that would pass kNoListedSize is held there
    // instead of wrapping.
    EXPECT_EQ(download_limit(100u << 20), (100u << 20) + (1u << 20) + (1u << 20));
    EXPECT_EQ(download_limit(kNoListedSize), kNoListedSize);
    EXPECT_EQ(download_limit(kNoListedSize - 5), kNoListedSize);
}

// The member initialisers are the defaults that remain when an argument is not given.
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
    // Arguments are taken by position and surplus ones ignored. A leading plus is accepted in the
    // port; text that is no number keeps 21 without disturbing the user after it. An empty user
    // replaces "anonymous", because an empty argument counts as given.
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
