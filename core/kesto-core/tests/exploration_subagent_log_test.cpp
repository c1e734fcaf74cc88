#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kesto-core/exploration/explorer.h"
#include "kesto-core/tests/support/forwarding_session_repository.h"
#include "kesto-support/testing/manual_clock.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::core {
namespace {

using namespace std::chrono_literals;
using models::AgentMessage;
using support::testing::ManualClock;

// Holds every append at a gate until the test opens it, counting the appends inside the store.
class GatedStore final : public testing::ForwardingSessionRepository {
  public:
    using ForwardingSessionRepository::ForwardingSessionRepository;

    std::shared_ptr<ManualClock> clock;
    bool refuse = false;

    store::StoreResult<std::uint64_t> append_subagent_message(
        const store::SubagentLogIdentity&, const AgentMessage& message) override {
        std::unique_lock lock(mutex_);
        ++inside_;
        peak_ = std::max(peak_, inside_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return opened_ > 0; });
        --opened_;
        --inside_;
        ++answered_;
        changed_.notify_all();
        if (clock) clock->advance(7ms);
        if (refuse) return support::unexpected(store::SessionStoreError::io_message("disk full"));
        return message.to_compact_json().size();
    }

    // Waits until `count` appends are inside the store.
    bool wait_inside(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return inside_ >= count; });
    }
    void open(int appends) {
        std::lock_guard lock(mutex_);
        opened_ += appends;
        changed_.notify_all();
    }
    int inside() {
        std::lock_guard lock(mutex_);
        return inside_;
    }
    int peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    int peak_ = 0;
    int opened_ = 0;
    int answered_ = 0;
};

struct WriterFixture {
    workspace::testing::TempFolder root;
    std::shared_ptr<GatedStore> store = std::make_shared<GatedStore>(root.path());
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ExplorerLauncher launcher;
    const store::SubagentLogIdentity log{"ws-1", "session-1", "run-1", "child_1"};

    WriterFixture() {
        launcher.store = store;
        launcher.budget = SharedBudget::create({}, 2, 60'000, 5'000, clock);
    }

    nlohmann::json stats() const { return launcher.budget->exploration_metrics(); }
};

AgentMessage tool_message(int i) {
    return {AgentMessage::Tool{"call-" + std::to_string(i), R"({"ok":true,"value":{}})"}};
}

TEST(SubagentLogWriter, AtMostFourAppendsOfARunAreInFlight) {
    WriterFixture f;
    std::vector<std::thread> writers;
    std::vector<CoreResult<void>> results(6, support::unexpected(CoreError{}));
    for (int i = 0; i < 6; ++i) {
        writers.emplace_back([&, i] {
            results[i] = exploration::write_subagent_message(tool_message(i), f.launcher, f.log);
        });
    }
    // Four enter the store; the fifth and sixth wait for a permit until one is answered.
    ASSERT_TRUE(f.store->wait_inside(4));
    f.store->open(1);
    ASSERT_TRUE(f.store->wait_inside(4));  // the one answered made room for exactly one more
    f.store->open(5);
    for (auto& writer : writers) writer.join();
    for (const auto& result : results) EXPECT_TRUE(result.has_value());
    EXPECT_EQ(f.store->peak(), 4);
    EXPECT_EQ(f.launcher.budget->storage_permits().available(), 4u);

    std::uint64_t bytes = 0;
    for (int i = 0; i < 6; ++i) bytes += tool_message(i).to_compact_json().size();
    EXPECT_EQ(f.stats().at("storageBytes"), bytes);
    EXPECT_EQ(f.stats().at("storageFailures"), 0);
}

TEST(SubagentLogWriter, StoreErrorsCountTheirTimeButNoBytes) {
    WriterFixture f;
    f.store->clock = f.clock;
    f.store->refuse = true;
    f.store->open(1);
    const auto result = exploration::write_subagent_message(tool_message(1), f.launcher, f.log);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CoreError::Kind::SessionStore);
    EXPECT_EQ(result.error().session_store.message(), "session store I/O failed: disk full");
    EXPECT_EQ(f.stats().at("storageFailures"), 1);
    EXPECT_EQ(f.stats().at("storageWaitMs"), 7);
    EXPECT_EQ(f.stats().at("storageBytes"), 0);
    EXPECT_EQ(f.launcher.budget->storage_permits().available(), 4u);
}

TEST(SubagentLogWriter, ACancelledPermitWaitEndsCancelled) {
    WriterFixture f;
    std::vector<std::thread> holders;
    for (int i = 0; i < 4; ++i) {
        holders.emplace_back([&, i] {
            (void)exploration::write_subagent_message(tool_message(i), f.launcher, f.log);
        });
    }
    ASSERT_TRUE(f.store->wait_inside(4));
    support::CancellationToken cancel;
    cancel.cancel();
    const auto result =
        exploration::write_subagent_message(tool_message(9), f.launcher, f.log, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CoreError::Kind::RunCancelled);
    // Appends that hold a permit finish on their own.
    f.store->open(4);
    for (auto& holder : holders) holder.join();
    EXPECT_EQ(f.stats().at("storageFailures"), 0);
}

}  // namespace
}  // namespace kesto::core
