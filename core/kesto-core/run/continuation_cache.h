#pragma once

// Carries a provider's conversation state from one run of a session to the session's next run,
// with the runtime instructions that were in force. A bounded in-memory pool shared by all runs
// of the process: at most 8 entries and 64 MiB, counting 16 MiB for every run that holds a lease
// to commit later. An entry is reused only when both the request identity (key digest) and the
// stored conversation (history digest) are exactly those it was made for.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/run/run_transcript.h"
#include "kesto-models/agent_message.h"
#include "kesto-models/continuation.h"

namespace kesto::core {

using Digest = std::array<std::uint8_t, 32>;

enum class CheckoutOutcome {
    Hit,
    NoEntry,
    KeyMismatch,
    HistoryMismatch,
    PoolFull,
    ProviderUnsupported,
    AuthUnavailable,
};

enum class CommitOutcome {
    Stored,
    NotEligible,
    SessionClosed,
    InstructionsOverLimit,
    InstructionsIncomplete,
    ProviderRejected,
    SnapshotUnavailable,
    LeaseOverLimit,
    PoolOverLimit,
    GenerationRevoked,
};

std::string_view outcome_name(CheckoutOutcome outcome);
std::string_view outcome_name(CommitOutcome outcome);

struct ContinuationEntry {
    models::ContinuationSnapshot snapshot;
    std::string workspace_id;
    std::string session_id;
    std::vector<RuntimeInstruction> instructions;
    Digest key_digest{};
    Digest history_digest{};
    std::uint64_t size = 0;
};

class ContinuationCache : public std::enable_shared_from_this<ContinuationCache> {
  public:
    static constexpr std::size_t kMaxEntries = 8;
    static constexpr std::uint64_t kPoolBytes = 67'108'864;
    static constexpr std::uint64_t kLeaseBytes = 16'777'216;
    static constexpr std::uint64_t kMaxLeases = 4;
    static constexpr std::uint64_t kInstructionBytes = 1'048'576;

    // The right to commit later; gives the lease back when dropped unreleased.
    class LeaseGuard {
      public:
        LeaseGuard() = default;
        LeaseGuard(LeaseGuard&& other) noexcept
            : pool_(std::move(other.pool_)), held_(std::exchange(other.held_, false)) {}
        LeaseGuard& operator=(LeaseGuard&& other) noexcept;
        LeaseGuard(const LeaseGuard&) = delete;
        LeaseGuard& operator=(const LeaseGuard&) = delete;
        ~LeaseGuard() { release(); }

        bool held() const noexcept { return held_; }
        void release();

      private:
        friend class ContinuationCache;
        std::shared_ptr<ContinuationCache> pool_;
        bool held_ = false;
    };

    struct CheckoutResult {
        CheckoutOutcome outcome = CheckoutOutcome::NoEntry;
        std::optional<ContinuationEntry> entry;  // on a hit
        std::uint64_t generation = 0;
        LeaseGuard lease;
    };

    static std::shared_ptr<ContinuationCache> create();

    // `history`: the session's stored messages without the run's new question.
    CheckoutResult checkout(std::string_view workspace_id, std::string_view session_id,
                            const Digest& key_digest,
                            const std::vector<models::AgentMessage>& history);
    // Drops the matching entries (all without either id) and revokes every outstanding lease.
    void remove_matching(std::optional<std::string_view> workspace_id,
                         std::optional<std::string_view> session_id);

    // The last step of a commit: releases the lease and stores the entry, evicting oldest entries
    // to make room.
    CommitOutcome store(ContinuationEntry entry, std::uint64_t generation, LeaseGuard& lease);

    struct Counters {
        std::size_t entries = 0;
        std::uint64_t bytes_held = 0;
        std::uint64_t leases = 0;
        std::uint64_t generation = 0;
        std::vector<std::string> sessions;  // of the entries, oldest first
    };
    Counters counters() const;

  private:
    ContinuationCache() = default;

    mutable std::mutex mutex_;
    std::deque<ContinuationEntry> entries_;
    std::uint64_t bytes_held_ = 0;
    std::uint64_t leases_ = 0;
    std::uint64_t generation_ = 0;
};

// What a run keeps from its checkout to commit its provider state after the run.
struct ContinuationCommitContext {
    RunTranscript transcript;
    std::vector<models::AgentMessage> canonical_messages;
    ContinuationCache::LeaseGuard lease;
    std::shared_ptr<ContinuationCache> pool;
    std::shared_ptr<models::ProviderContinuation> continuation;
    std::uint64_t generation = 0;
    Digest key_digest{};
};

namespace continuation_cache {

Digest history_digest(const std::vector<models::AgentMessage>& messages);
Digest key_digest(const nlohmann::json& value);
Digest text_digest(std::string_view text);

// (fits, new total): the instruction's anchor text, four times its message's compact text, and
// 256 bytes.
std::pair<bool, std::uint64_t> charge_instruction(std::uint64_t limit, std::uint64_t total,
                                                  const RuntimeInstruction& instruction);

// `stored`: the session's messages after the run's terminal state was committed.
CommitOutcome commit(ContinuationCommitContext context, std::string_view workspace_id,
                     std::string_view session_id, const std::vector<models::AgentMessage>& stored);

}  // namespace continuation_cache

}  // namespace kesto::core
