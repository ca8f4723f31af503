// Closing a queue: what waiting and later puts and takes see.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "buslib/channel.h"

namespace {

using duz::Channel;
using namespace std::chrono_literals;

// Does close() wake a taker waiting on an empty queue, for good?
TEST(ChannelCloseTest, WakesWaitingTakerWithEmptyItem) {
    Channel<std::shared_ptr<int>> ch(5);
    auto taker = std::async(std::launch::async, [&] { return ch.take(); });
    ASSERT_EQ(taker.wait_for(50ms), std::future_status::timeout);
    ch.close();
    EXPECT_EQ(taker.get(), nullptr);
    EXPECT_EQ(ch.take(), nullptr);
    EXPECT_EQ(ch.takeFor(1h), std::nullopt);
}

// Are items queued before close() still handed out, and later puts refused?
TEST(ChannelCloseTest, DrainsQueuedItemsThenRefusesPuts) {
    Channel<int> ch(5);
    ch.put(1);
    ch.put(2);
    ch.close();
    EXPECT_FALSE(ch.tryPut(3));
    EXPECT_FALSE(ch.putFor(4, 1h));
    EXPECT_EQ(ch.take(), 1);
    EXPECT_EQ(ch.takeFor(1h), std::optional<int>(2));
    EXPECT_EQ(ch.take(), 0);
}

// Does close() release puts waiting for room or for a taker, without queueing their items?
TEST(ChannelCloseTest, ReleasesWaitingPuts) {
    for (std::size_t capacity : {0u, 1u}) {
        Channel<int> ch(capacity);
        if (capacity > 0) ch.put(1);
        auto putter = std::async(std::launch::async, [&] { return ch.putFor(7, 1h); });
        ASSERT_EQ(putter.wait_for(50ms), std::future_status::timeout) << "capacity " << capacity;
        ch.close();
        EXPECT_FALSE(putter.get()) << "capacity " << capacity;
        if (capacity > 0) {
            EXPECT_EQ(ch.take(), 1);
        }
        EXPECT_EQ(ch.take(), 0) << "capacity " << capacity;
    }
}

}  // namespace
