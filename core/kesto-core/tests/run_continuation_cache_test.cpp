#include <gtest/gtest.h>

#include "kesto-core/run/continuation_cache.h"
#include "kesto-support/sha256.h"

namespace kesto::core {
namespace {

using models::AgentMessage;
using Messages = std::vector<AgentMessage>;

AgentMessage cache_user(std::string id) {
    return {AgentMessage::User{std::move(id), "q", {}}};
}

const Digest kKey = continuation_cache::key_digest({{"model", "m"}});

// A commit context for a run whose canonical messages are `canonical`.
ContinuationCommitContext context_of(const std::shared_ptr<ContinuationCache>& pool,
                                     ContinuationCache::CheckoutResult checkout, Messages canonical,
                                     std::vector<RuntimeInstruction> instructions = {}) {
    ContinuationCommitContext context{RunTranscript::with_inherited({}),
                                      std::move(canonical),
                                      std::move(checkout.lease),
                                      pool,
                                      std::make_shared<models::ProviderContinuation>(),
                                      checkout.generation,
                                      kKey};
    context.transcript.append_instructions(std::move(instructions));
    return context;
}

// Checks out and commits one run of `session` over the conversation `stored`.
CommitOutcome run_once(const std::shared_ptr<ContinuationCache>& pool, const std::string& session,
                       const Messages& stored) {
    const Messages history(stored.begin(), stored.end() - 1);
    auto checkout = pool->checkout("w", session, kKey, history);
    return continuation_cache::commit(context_of(pool, std::move(checkout), stored), "w", session,
                                      stored);
}

TEST(ContinuationCache, CheckoutConsumesTheSessionsEntryOnlyWhenKeyAndHistoryMatch) {
    struct Case {
        const char* name;
        Digest key;
        Messages history;
        CheckoutOutcome outcome;
    };
    const Messages stored = {cache_user("u1"), cache_user("u2")};
    const std::vector<Case> cases = {
        {"hit", kKey, stored, CheckoutOutcome::Hit},
        {"another model", continuation_cache::key_digest({{"model", "n"}}), stored,
         CheckoutOutcome::KeyMismatch},
        {"a message removed", kKey, {cache_user("u1")}, CheckoutOutcome::HistoryMismatch},
        {"a message added",
         kKey,
         {cache_user("u1"), cache_user("u2"), cache_user("u3")},
         CheckoutOutcome::HistoryMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = ContinuationCache::create();
        ASSERT_EQ(run_once(pool, "s1", stored), CommitOutcome::Stored);
        EXPECT_EQ(pool->counters().leases, 0u);
        auto first = pool->checkout("w", "s1", c.key, c.history);
        EXPECT_EQ(first.outcome, c.outcome);
        EXPECT_EQ(first.entry.has_value(), c.outcome == CheckoutOutcome::Hit);
        EXPECT_TRUE(first.lease.held());
        EXPECT_EQ(pool->counters().entries, 0u);
        EXPECT_EQ(pool->counters().bytes_held, 0u);
        auto second = pool->checkout("w", "s1", kKey, stored);
        EXPECT_EQ(second.outcome, CheckoutOutcome::NoEntry);
    }
}

TEST(ContinuationCache, LeasesAreLimitedAndReturnedWhenDropped) {
    auto pool = ContinuationCache::create();
    ASSERT_EQ(run_once(pool, "s1", {cache_user("u1")}), CommitOutcome::Stored);
    std::vector<ContinuationCache::CheckoutResult> held;
    for (int i = 0; i < 4; ++i) held.push_back(pool->checkout("w", "other", kKey, {}));
    EXPECT_EQ(pool->counters().leases, 4u);
    auto fifth = pool->checkout("w", "s1", kKey, {});
    EXPECT_EQ(fifth.outcome, CheckoutOutcome::PoolFull);
    EXPECT_FALSE(fifth.lease.held());
    EXPECT_FALSE(fifth.entry.has_value());
    EXPECT_EQ(pool->counters().entries, 0u) << "the entry found is discarded";
    held.clear();
    EXPECT_EQ(pool->counters().leases, 0u);
}

TEST(ContinuationCache, AReservationEvictsOldestEntriesAndANinthEntryTheOldest) {
    auto pool = ContinuationCache::create();
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(run_once(pool, "s" + std::to_string(i), {cache_user("u1")}),
                  CommitOutcome::Stored);
    }
    auto c = pool->counters();
    EXPECT_EQ(c.entries, 8u);
    EXPECT_EQ(c.sessions.front(), "s1");
    const std::uint64_t each = c.bytes_held / 8;
    EXPECT_GT(each, 0u);

    // Four leases reserve the whole pool: the fourth checkout evicts every entry.
    std::vector<ContinuationCache::CheckoutResult> held;
    for (int i = 0; i < 3; ++i) held.push_back(pool->checkout("w", "x", kKey, {}));
    EXPECT_EQ(pool->counters().entries, 8u);
    held.push_back(pool->checkout("w", "x", kKey, {}));
    EXPECT_TRUE(held.back().lease.held());
    EXPECT_EQ(pool->counters().entries, 0u);
    EXPECT_EQ(pool->counters().bytes_held, 0u);
}

TEST(ContinuationCache, ARemovalDropsMatchesAndRevokesOtherSessionsLeases) {
    auto pool = ContinuationCache::create();
    for (const char* s : {"a", "b", "c"})
        ASSERT_EQ(run_once(pool, s, {cache_user("u1")}), CommitOutcome::Stored);
    const auto before = pool->counters();
    auto running = pool->checkout("w", "other", kKey, {});
    pool->remove_matching("w", "b");
    const auto after = pool->counters();
    EXPECT_EQ(after.sessions, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(after.bytes_held, before.bytes_held / 3 * 2);
    EXPECT_EQ(after.generation, before.generation + 1);
    pool->remove_matching("elsewhere", std::nullopt);
    EXPECT_EQ(pool->counters().entries, 2u);
    EXPECT_EQ(continuation_cache::commit(context_of(pool, std::move(running), {cache_user("u1")}),
                                         "w", "other", {cache_user("u1")}),
              CommitOutcome::GenerationRevoked);
    EXPECT_EQ(pool->counters().leases, 0u);
    pool->remove_matching(std::nullopt, std::nullopt);
    EXPECT_EQ(pool->counters().entries, 0u);
    EXPECT_EQ(pool->counters().bytes_held, 0u);
}

TEST(ContinuationCache, CommitRefusesInstructionsItCannotCarry) {
    const Messages canonical = {cache_user("u1")};
    {
        auto pool = ContinuationCache::create();
        auto checkout = pool->checkout("w", "s", kKey, {});
        std::vector<RuntimeInstruction> big;
        for (int i = 0; i < 3; ++i) {
            big.push_back(RuntimeInstruction::create(InstructionKind::SkillInstruction,
                                                     "i" + std::to_string(i),
                                                     std::string(100'000, 'x'), canonical));
        }
        EXPECT_EQ(continuation_cache::commit(context_of(pool, std::move(checkout), canonical, big),
                                             "w", "s", canonical),
                  CommitOutcome::InstructionsOverLimit);
        EXPECT_EQ(pool->counters().leases, 0u);
    }
    {
        auto pool = ContinuationCache::create();
        auto checkout = pool->checkout("w", "s", kKey, {});
        auto lost = RuntimeInstruction::create(InstructionKind::RunDate, "d", "date", canonical);
        EXPECT_EQ(
            continuation_cache::commit(context_of(pool, std::move(checkout), canonical, {lost}),
                                       "w", "s", {cache_user("other")}),
            CommitOutcome::InstructionsIncomplete);
    }
    {
        // Stored instructions come back on the hit, anchored to the stored conversation.
        auto pool = ContinuationCache::create();
        auto checkout = pool->checkout("w", "s", kKey, {});
        auto date = RuntimeInstruction::create(InstructionKind::RunDate, "d", "date", canonical);
        ASSERT_EQ(
            continuation_cache::commit(context_of(pool, std::move(checkout), canonical, {date}),
                                       "w", "s", canonical),
            CommitOutcome::Stored);
        auto hit = pool->checkout("w", "s", kKey, canonical);
        ASSERT_EQ(hit.outcome, CheckoutOutcome::Hit);
        ASSERT_EQ(hit.entry->instructions.size(), 1u);
        EXPECT_EQ(hit.entry->instructions[0].anchor->text, "u1");
    }
}

TEST(ContinuationCache, AnEntryOverItsLimitIsNotStoredAndTheLeaseReturns) {
    auto pool = ContinuationCache::create();
    auto checkout = pool->checkout("w", "s", kKey, {});
    auto context = context_of(pool, std::move(checkout), {cache_user("u1")});
    models::ContinuationSnapshot snapshot;
    auto block = std::make_shared<std::vector<nlohmann::json>>(
        1, nlohmann::json(std::string(17'000'000, 'x')));
    snapshot.state.replay_blocks[0] = models::ReplayBlock{block, 1};
    ASSERT_GT(snapshot.retained_bytes(), ContinuationCache::kLeaseBytes);
    context.continuation->restore(snapshot);
    const auto outcome =
        continuation_cache::commit(std::move(context), "w", "s", {cache_user("u1")});
    EXPECT_EQ(outcome_name(outcome), "leaseOverLimit");
    EXPECT_EQ(pool->counters().leases, 0u);
    EXPECT_EQ(pool->counters().entries, 0u);
}

TEST(ContinuationCache, DigestsAndCharges) {
    EXPECT_EQ(continuation_cache::text_digest("a\"b"), support::sha256("\"a\\\"b\""));
    EXPECT_EQ(continuation_cache::key_digest({{"b", 1}, {"a", 2}}),
              support::sha256(R"({"a":2,"b":1})"));
    EXPECT_EQ(continuation_cache::history_digest({cache_user("u1")}),
              support::sha256(R"([{"role":"user","messageId":"u1","content":"q"}])"));
    const auto instruction =
        RuntimeInstruction::create(InstructionKind::RunDate, "d", "t", {cache_user("anchor")});
    const std::uint64_t message = instruction.message.to_compact_json().size();
    const auto [fits, total] = continuation_cache::charge_instruction(1'000, 10, instruction);
    EXPECT_TRUE(fits);
    EXPECT_EQ(total, 10 + 6 + 4 * message + 256);
    EXPECT_FALSE(continuation_cache::charge_instruction(total - 11, 10, instruction).first);
    EXPECT_FALSE(
        continuation_cache::charge_instruction(UINT64_MAX, UINT64_MAX - 5, instruction).first);
}

}  // namespace
}  // namespace kesto::core
