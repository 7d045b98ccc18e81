// The SHA-256 digest over the lazily opened libcrypto: known digests whole
// and in pieces, and a restart that forgets what was fed before it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "zorvik/base/libcrypto.hpp"

using namespace zorvik::base;

TEST(Sha256, KnownDigestsWholeInPiecesAndAfterARestart) {
    struct Case {
        const char* name;
        // Fed first and then thrown away by restart(); left empty, the case runs without a
        // restart.
        std::string_view before_restart;
        std::vector<std::string_view> pieces;
        const char* hex;
    };
    // The first case feeds nothing at all and still has a digest. "a", "" and "bc" must hash like
    // "abc", since the borders between pieces do not count and an empty piece changes nothing.
    const Case cases[] = {
        {"nothing", {}, {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"whole", {}, {"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"in pieces", {}, {"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"restarted", "a redirect's body", {"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    // Checked before the loop, so a library that cannot be opened is reported with its own error
    // and not as a wrong digest.
    ASSERT_TRUE(libcrypto()) << libcrypto().error();
    for (const auto& c : cases) {
        // Each case needs a new object, because finish() leaves the old one spent.
        Sha256 sha;
        if (!c.before_restart.empty()) {
            sha.feed(c.before_restart.data(), c.before_restart.size());
            sha.restart();
        }
        for (auto piece : c.pieces) sha.feed(piece.data(), piece.size());
        auto digest = sha.finish();
        ASSERT_TRUE(digest) << c.name;
        EXPECT_EQ(sha256_hex(*digest), c.hex) << c.name;
        EXPECT_FALSE(sha.finish()) << c.name << ": a digest is given once";
    }
}
