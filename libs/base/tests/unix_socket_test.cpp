/*
 * Tests the socket helpers from address to data: which names make an address, then listening,
 * connecting and accepting over an abstract name and over a path. Each test makes its own name or
 * folder.
 */
#include "zorvik/base/unix_socket.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "zorvik/base/temp_dir.hpp"

namespace zorvik::base {
namespace {

using namespace std::chrono_literals;

TEST(UnixSocket, NamesThatCannotBeAddressesAreRefused) {
    // On Linux sun_path has 108 bytes, so 107 remain for the name: an abstract name needs a
    // leading NUL and a path a closing one.
    const std::string longest(sizeof(sockaddr_un{}.sun_path) - 1, 'a');
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"", false},
        {std::string("a\0b", 3), false},
        {longest, true},
        {longest + "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(abstract_address(c.name).has_value(), c.ok) << c.name.size();
        EXPECT_EQ(path_address(c.name).has_value(), c.ok) << c.name.size();
    }
}

TEST(UnixSocket, AnAbstractNameConnectsToItsListener) {
    // Abstract names are shared by the network namespace, so the process id keeps test runs at the
    // same time apart.
    const std::string name = "zv-base-socket-test-" + std::to_string(::getpid());
    auto listener = listen_abstract(name, 1);
    ASSERT_TRUE(listener) << listener.error();
    // The name is taken while the listener lives.
    EXPECT_FALSE(listen_abstract(name, 1));

    auto client = connect_abstract(name);
    ASSERT_TRUE(client) << client.error();
    auto server = accept_within(listener->get(), 1s);
    ASSERT_TRUE(server);
    ASSERT_EQ(::write(client->get(), "x", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(server.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');

    // Nobody else is waiting: the wait ends empty at its limit.
    EXPECT_FALSE(accept_within(listener->get(), 20ms));
    // The kernel frees an abstract name when its socket closes, with no file left to remove, so
    // connecting must fail now.
    listener->reset();
    EXPECT_FALSE(connect_abstract(name));
}

TEST(UnixSocket, APathSocketIsAFileWhileItListens) {
    auto dir = TempDir::create("unix-socket");
    ASSERT_TRUE(dir);
    const std::string path = dir->path() + "/s";
    auto address = path_address(path);
    ASSERT_TRUE(address);
    auto listener = listen_unix(*address, 1);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_TRUE(std::filesystem::is_socket(path));
    auto client = connect_unix(*address);
    ASSERT_TRUE(client) << client.error();
    EXPECT_TRUE(accept_within(listener->get(), 1s));
}

}  // namespace
}  // namespace zorvik::base
