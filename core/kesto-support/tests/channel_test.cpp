#include "kesto-support/channel.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kesto::support {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const auto kLong = 30s;  // only reached when a wake-up is lost

TEST(Channel, KeepsOrderAndRespectsCapacity) {
    Channel<int> channel(2);
    EXPECT_EQ(channel.try_receive(), unexpected(ChannelError::Empty));
    EXPECT_TRUE(channel.try_send(1));
    EXPECT_TRUE(channel.try_send(2));
    EXPECT_EQ(channel.try_send(3), unexpected(ChannelError::Full));
    EXPECT_EQ(channel.try_receive(), 1);
    EXPECT_TRUE(channel.try_send(3));
    EXPECT_EQ(channel.try_receive(), 2);
    EXPECT_EQ(channel.try_receive(), 3);
    EXPECT_THROW(Channel<int>(0), std::invalid_argument);
}

TEST(Channel, CloseLetsReceiversDrainAndStopsSenders) {
    Channel<std::string> channel(4);
    CancellationToken token;
    ASSERT_TRUE(channel.send("a", Deadline::never(), token));
    ASSERT_TRUE(channel.send("b", Deadline::never(), token));
    channel.close();
    channel.close();
    EXPECT_EQ(channel.send("c", Deadline::never(), token), unexpected(ChannelError::Closed));
    EXPECT_EQ(channel.try_send("c"), unexpected(ChannelError::Closed));
    EXPECT_EQ(channel.receive(Deadline::never(), token), "a");
    EXPECT_EQ(channel.try_receive(), "b");
    EXPECT_EQ(channel.receive(Deadline::never(), token), unexpected(ChannelError::Closed));
    EXPECT_EQ(channel.try_receive(), unexpected(ChannelError::Closed));
}

TEST(Channel, FailedSendLeavesTheValueWithTheCaller) {
    Channel<std::unique_ptr<int>> channel(1);
    CancellationToken token;
    ASSERT_TRUE(channel.try_send(std::make_unique<int>(1)));
    auto value = std::make_unique<int>(2);
    EXPECT_EQ(channel.try_send(std::move(value)), unexpected(ChannelError::Full));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(channel.send(std::move(value), Deadline::after(1ms), token),
              unexpected(ChannelError::TimedOut));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 2);
}

TEST(Channel, BlockedCallsEndOnDeadlineCancellationAbortAndClose) {
    enum class Fire { Deadline, Cancel, Abort, Close };
    struct Case {
        Fire fire;
        bool sender;  // a sender on a full channel, else a receiver on an empty one
        ChannelError expected;
    };
    const Case cases[] = {
        {Fire::Deadline, true, ChannelError::TimedOut},
        {Fire::Deadline, false, ChannelError::TimedOut},
        {Fire::Cancel, true, ChannelError::Cancelled},
        {Fire::Cancel, false, ChannelError::Cancelled},
        {Fire::Abort, true, ChannelError::Aborted},
        {Fire::Abort, false, ChannelError::Aborted},
        {Fire::Close, true, ChannelError::Closed},
        {Fire::Close, false, ChannelError::Closed},
    };
    for (const Case& c : cases) {
        Channel<int> channel(1);
        if (c.sender) {
            ASSERT_TRUE(channel.try_send(0));
        }
        CancellationToken token;
        AbortSignal abort;
        const auto deadline =
            c.fire == Fire::Deadline ? Deadline::after(50ms) : Deadline::after(kLong);
        std::thread firer([&] {
            switch (c.fire) {
                case Fire::Deadline:
                    break;
                case Fire::Cancel:
                    token.cancel();
                    break;
                case Fire::Abort:
                    abort.abort();
                    break;
                case Fire::Close:
                    channel.close();
                    break;
            }
        });
        const auto start = SteadyClock::now();
        const auto result = c.sender ? channel.send(1, deadline, token, &abort).error()
                                     : channel.receive(deadline, token, &abort).error();
        firer.join();
        EXPECT_EQ(result, c.expected) << static_cast<int>(c.fire) << " sender=" << c.sender;
        EXPECT_LT(SteadyClock::now() - start, 10s);
    }
}

TEST(Channel, CancellationWinsOverAReadyValue) {
    Channel<int> channel(1);
    CancellationToken token;
    ASSERT_TRUE(channel.try_send(7));
    token.cancel();
    EXPECT_EQ(channel.receive(Deadline::never(), token), unexpected(ChannelError::Cancelled));
    EXPECT_EQ(channel.try_receive(), 7);  // still there for others
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 3;
    constexpr int kPerProducer = 5000;
    Channel<int> channel(8);
    CancellationToken token;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                ASSERT_TRUE(channel.send(p * kPerProducer + i, Deadline::after(kLong), token));
            }
        });
    }
    std::vector<std::vector<int>> received(kConsumers);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            for (;;) {
                auto value = channel.receive(Deadline::after(kLong), token);
                if (!value) {
                    EXPECT_EQ(value.error(), ChannelError::Closed);
                    return;
                }
                received[c].push_back(*value);
            }
        });
    }
    for (auto& producer : producers) producer.join();
    channel.close();
    for (auto& consumer : consumers) consumer.join();

    std::vector<int> seen(kProducers * kPerProducer, 0);
    for (const auto& values : received) {
        // Each producer's values reach any one consumer in the order they were sent.
        std::vector<int> last(kProducers, -1);
        for (int v : values) {
            ++seen[v];
            EXPECT_GT(v, last[v / kPerProducer]);
            last[v / kPerProducer] = v;
        }
    }
    for (int count : seen) ASSERT_EQ(count, 1);
}

TEST(Channel, SendAllQueuesInOrderAndStopsAtTheFirstFailure) {
    Channel<std::string> channel(3);
    CancellationToken token;
    std::vector<std::string> values{"a", "b"};
    std::size_t sent = 9;
    ASSERT_TRUE(channel.send_all(values, Deadline::never(), token, nullptr, &sent));
    EXPECT_EQ(sent, 2u);

    // Two more fit one place; the rest waits for room, then the deadline ends it.
    std::vector<std::string> more{"c", "d", "e"};
    EXPECT_EQ(channel.send_all(more, Deadline::after(20ms), token, nullptr, &sent),
              unexpected(ChannelError::TimedOut));
    EXPECT_EQ(sent, 1u);
    EXPECT_EQ(more[1], "d");  // not queued, not moved from
    for (const char* expected : {"a", "b", "c"}) EXPECT_EQ(channel.try_receive(), expected);

    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(channel.send_all(more, Deadline::never(), cancelled, nullptr, &sent),
              unexpected(ChannelError::Cancelled));
    channel.close();
    EXPECT_EQ(channel.send_all(more, Deadline::never(), token, nullptr, &sent),
              unexpected(ChannelError::Closed));
    EXPECT_EQ(sent, 0u);
    std::vector<std::string> none;
    EXPECT_TRUE(channel.send_all(none, Deadline::never(), token));
}

// Senders of single values and of groups share small queues; a lost wake-up would hang until the
// long deadline and fail the send.
TEST(Channel, SingleAndGroupSendersLoseNothing) {
    for (const std::size_t capacity : {1u, 2u, 3u, 8u}) {
        constexpr int kProducers = 4;
        constexpr int kPerProducer = 4000;
        Channel<int> channel(capacity);
        CancellationToken token;
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                int next = p * kPerProducer;
                const int end = next + kPerProducer;
                int group = 1;
                while (next < end) {
                    if (p % 2 == 0) {
                        ASSERT_TRUE(channel.send(int(next++), Deadline::after(kLong), token));
                        continue;
                    }
                    std::vector<int> values;
                    for (int i = 0; i < group && next < end; ++i) values.push_back(next++);
                    group = group % 13 + 1;
                    ASSERT_TRUE(channel.send_all(values, Deadline::after(kLong), token));
                }
            });
        }
        std::vector<int> seen(kProducers * kPerProducer, 0);
        std::vector<int> last(kProducers, -1);
        std::thread consumer([&] {
            for (;;) {
                auto value = channel.receive(Deadline::after(kLong), token);
                if (!value) {
                    EXPECT_EQ(value.error(), ChannelError::Closed);
                    return;
                }
                ++seen[*value];
                EXPECT_GT(*value, last[*value / kPerProducer]);
                last[*value / kPerProducer] = *value;
            }
        });
        for (auto& producer : producers) producer.join();
        channel.close();
        consumer.join();
        for (int count : seen) ASSERT_EQ(count, 1) << "capacity " << capacity;
    }
}

}  // namespace
}  // namespace kesto::support
