#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kesto-support/start_signal.h"
#include "kesto-support/task.h"

namespace kesto::support {
namespace {

// Each case acts on the sender (and the abort token) while a task waits on the receiver.
TEST(StartSignal, TheWaitEndsWithWhatHappensToTheSender) {
    struct Case {
        std::string name;
        std::function<void(std::optional<StartSender>&, const CancellationToken& abort)> act;
        bool started;
    };
    const std::vector<Case> cases = {
        {"sent", [](auto& sender, auto&) { sender->send(); }, true},
        {"dropped unsent", [](auto& sender, auto&) { sender.reset(); }, false},
        {"replaced unsent", [](auto& sender, auto&) { *sender = start_channel().first; }, false},
        {"aborted", [](auto&, const CancellationToken& abort) { abort.cancel(); }, false},
        // A send that comes after the abort does not start the task.
        {"aborted, then sent",
         [](auto& sender, const CancellationToken& abort) {
             abort.cancel();
             sender->send();
         },
         false},
        // Once sent, dropping the sender takes nothing back.
        {"sent, then dropped",
         [](auto& sender, auto&) {
             sender->send();
             sender.reset();
         },
         true},
    };
    for (const auto& c : cases) {
        auto [sender_end, receiver] = start_channel();
        std::optional<StartSender> sender(std::move(sender_end));
        const CancellationToken abort;
        auto waiting = spawn_with_result("start-waiter",
                                         [receiver = receiver, abort](const CancellationToken&) {
                                             return receiver.wait(abort);
                                         });
        c.act(sender, abort);
        auto started = waiting.wait();
        ASSERT_TRUE(started) << c.name;
        EXPECT_EQ(*started, c.started) << c.name;
    }
}

TEST(StartSignal, EveryCopyOfTheReceiverSeesTheOneValue) {
    auto [sender, receiver] = start_channel();
    const StartReceiver copy = receiver;
    sender.send();
    sender.send();  // a second send changes nothing
    EXPECT_TRUE(receiver.wait(CancellationToken::none()));
    EXPECT_TRUE(copy.wait(CancellationToken::none()));
}

}  // namespace
}  // namespace kesto::support
