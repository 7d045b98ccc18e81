/*
 * Checks the bounded channel from both ends: sends that meet a full or closed channel, values
 * drained after the close, and a timeout told apart from the end.
 */
#include <gtest/gtest.h>

#include <thread>

#include "zorvik/base/channel.hpp"

using namespace zorvik::base;

TEST(Channel, BlocksWhenFullAndDrainsAfterClose) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    EXPECT_EQ(tx.try_send(2), TrySend::Sent);
    EXPECT_EQ(tx.try_send(3), TrySend::Full);

    // The thread owns a copy of the sender, gone once it is joined; only then does dropping `tx`
    // below close the channel.
    std::thread producer([tx = tx]() mutable { EXPECT_TRUE(tx.send(3)); });
    EXPECT_EQ(rx.recv(), 1);  // frees a slot for the blocked sender
    producer.join();
    { auto drop = std::move(tx); }  // last sender gone: closed
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.finished());
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_TRUE(tx.send(1));
    std::thread blocked([&tx] { EXPECT_FALSE(tx.send(2)); });  // full: waits
    // Gives the thread time to block. If it is late, its send still fails, because the receiver is
    // gone by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    { auto drop = std::move(rx); }
    blocked.join();
    EXPECT_EQ(tx.try_send(3), TrySend::Closed);
}

TEST(Channel, RecvForTellsTimeoutFromEnd) {
    auto [tx, rx] = make_channel<int>(1);
    bool timed_out = false;
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10), &timed_out), std::nullopt);
    EXPECT_TRUE(timed_out);
    tx.close();
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10), &timed_out), std::nullopt);
    // The flag was true from the first call, so the second must have cleared it.
    EXPECT_FALSE(timed_out);
}
