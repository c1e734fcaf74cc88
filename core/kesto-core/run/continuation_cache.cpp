#include "kesto-core/run/continuation_cache.h"

#include <limits>

#include "kesto-core/run/saturating.h"
#include "kesto-support/sha256.h"

namespace kesto::core {

namespace {

using models::AgentMessage;

Digest digest_of(std::string_view bytes) {
    return support::sha256(bytes);
}

// (fits, total) of a whole list.
std::pair<bool, std::uint64_t> charge_all(const std::vector<RuntimeInstruction>& instructions) {
    std::uint64_t total = 0;
    for (const auto& instruction : instructions) {
        const auto [fits, next] = continuation_cache::charge_instruction(
            ContinuationCache::kInstructionBytes, total, instruction);
        if (!fits) return {false, next};
        total = next;
    }
    return {true, total};
}

}  // namespace

std::string_view outcome_name(CheckoutOutcome outcome) {
    static constexpr std::string_view kNames[] = {"hit",
                                                  "noEntry",
                                                  "keyMismatch",
                                                  "historyMismatch",
                                                  "poolFull",
                                                  "providerUnsupported",
                                                  "authUnavailable"};
    return kNames[static_cast<std::size_t>(outcome)];
}

std::string_view outcome_name(CommitOutcome outcome) {
    static constexpr std::string_view kNames[] = {"stored",
                                                  "notEligible",
                                                  "sessionClosed",
                                                  "instructionsOverLimit",
                                                  "instructionsIncomplete",
                                                  "providerRejected",
                                                  "snapshotUnavailable",
                                                  "leaseOverLimit",
                                                  "poolOverLimit",
                                                  "generationRevoked"};
    return kNames[static_cast<std::size_t>(outcome)];
}

ContinuationCache::LeaseGuard& ContinuationCache::LeaseGuard::operator=(
    LeaseGuard&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void ContinuationCache::LeaseGuard::release() {
    if (!held_) return;
    held_ = false;
    std::lock_guard lock(pool_->mutex_);
    pool_->leases_ = saturating_sub(pool_->leases_, 1);
}

std::shared_ptr<ContinuationCache> ContinuationCache::create() {
    return std::shared_ptr<ContinuationCache>(new ContinuationCache());
}

ContinuationCache::CheckoutResult ContinuationCache::checkout(
    std::string_view workspace_id, std::string_view session_id, const Digest& key_digest,
    const std::vector<AgentMessage>& history) {
    const Digest history_digest = continuation_cache::history_digest(history);
    CheckoutResult result;
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const ContinuationEntry& e) {
        return e.workspace_id == workspace_id && e.session_id == session_id;
    });
    if (it != entries_.end()) {
        ContinuationEntry entry = std::move(*it);
        entries_.erase(it);
        bytes_held_ = saturating_sub(bytes_held_, entry.size);
        if (entry.key_digest != key_digest) {
            result.outcome = CheckoutOutcome::KeyMismatch;
        } else if (entry.history_digest != history_digest) {
            result.outcome = CheckoutOutcome::HistoryMismatch;
        } else {
            result.outcome = CheckoutOutcome::Hit;
            result.entry = std::move(entry);
        }
    }
    const auto reserved = [&] { return bytes_held_ + (leases_ + 1) * kLeaseBytes; };
    bool room = leases_ < kMaxLeases;
    while (room && reserved() > kPoolBytes) {
        if (entries_.empty()) {
            room = false;
            break;
        }
        bytes_held_ = saturating_sub(bytes_held_, entries_.front().size);
        entries_.pop_front();
    }
    if (!room) {
        result.outcome = CheckoutOutcome::PoolFull;
        result.entry.reset();
    } else {
        ++leases_;
        result.lease.pool_ = shared_from_this();
        result.lease.held_ = true;
    }
    result.generation = generation_;
    return result;
}

void ContinuationCache::remove_matching(std::optional<std::string_view> workspace_id,
                                        std::optional<std::string_view> session_id) {
    std::deque<ContinuationEntry> removed;
    std::lock_guard lock(mutex_);
    ++generation_;
    std::deque<ContinuationEntry> kept;
    std::uint64_t bytes = 0;
    for (auto& entry : entries_) {
        const bool matches = (!workspace_id || entry.workspace_id == *workspace_id) &&
                             (!session_id || entry.session_id == *session_id);
        if (matches) {
            removed.push_back(std::move(entry));
        } else {
            bytes = saturating_add(bytes, entry.size);
            kept.push_back(std::move(entry));
        }
    }
    entries_ = std::move(kept);
    bytes_held_ = bytes;
}

CommitOutcome ContinuationCache::store(ContinuationEntry entry, std::uint64_t generation,
                                       LeaseGuard& lease) {
    std::lock_guard lock(mutex_);
    if (lease.held_) {
        lease.held_ = false;
        leases_ = saturating_sub(leases_, 1);
    }
    if (entry.size > kLeaseBytes) return CommitOutcome::LeaseOverLimit;
    if (generation != generation_) return CommitOutcome::GenerationRevoked;
    for (;;) {
        if (entries_.size() < kMaxEntries && saturating_add(saturating_add(bytes_held_, entry.size),
                                                            leases_ * kLeaseBytes) <= kPoolBytes) {
            bytes_held_ = saturating_add(bytes_held_, entry.size);
            entries_.push_back(std::move(entry));
            return CommitOutcome::Stored;
        }
        if (entries_.empty()) return CommitOutcome::PoolOverLimit;
        bytes_held_ = saturating_sub(bytes_held_, entries_.front().size);
        entries_.pop_front();
    }
}

ContinuationCache::Counters ContinuationCache::counters() const {
    std::lock_guard lock(mutex_);
    Counters c;
    c.entries = entries_.size();
    c.bytes_held = bytes_held_;
    c.leases = leases_;
    c.generation = generation_;
    for (const auto& e : entries_) c.sessions.push_back(e.session_id);
    return c;
}

Digest continuation_cache::history_digest(const std::vector<AgentMessage>& messages) {
    return digest_of(models::agent_messages_compact_json(messages));
}

Digest continuation_cache::key_digest(const nlohmann::json& value) {
    return digest_of(value.dump());
}

Digest continuation_cache::text_digest(std::string_view text) {
    return digest_of(nlohmann::json(std::string(text)).dump());
}

std::pair<bool, std::uint64_t> continuation_cache::charge_instruction(
    std::uint64_t limit, std::uint64_t total, const RuntimeInstruction& instruction) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t anchor = instruction.anchor ? instruction.anchor->text.size() : 0;
    const std::uint64_t message = instruction.message.to_compact_json().size();
    if (message > (kMax - 256) / 4) return {false, total};
    const std::uint64_t cost = 4 * message + 256;
    if (anchor > kMax - cost || total > kMax - (anchor + cost)) return {false, total};
    const std::uint64_t next = total + anchor + cost;
    return {next <= limit, next};
}

CommitOutcome continuation_cache::commit(ContinuationCommitContext context,
                                         std::string_view workspace_id, std::string_view session_id,
                                         const std::vector<AgentMessage>& stored) {
    std::vector<RuntimeInstruction> current = context.transcript.inherited();
    current.insert(current.end(), context.transcript.appended().begin(),
                   context.transcript.appended().end());
    if (!charge_all(current).first) return CommitOutcome::InstructionsOverLimit;
    auto translated = run_transcript::translate_instruction_anchors(
        context.transcript, context.canonical_messages, stored);
    if (!translated) return CommitOutcome::InstructionsIncomplete;
    const auto [fits, charge] = charge_all(*translated);
    if (!fits) return CommitOutcome::InstructionsOverLimit;
    const auto rendered = RunTranscript::with_inherited(*translated).render(stored);
    if (!context.continuation->accept_committed(rendered)) return CommitOutcome::ProviderRejected;
    auto snapshot = context.continuation->snapshot();
    if (!snapshot) return CommitOutcome::SnapshotUnavailable;

    ContinuationEntry entry;
    entry.size = saturating_add(snapshot->retained_bytes(), charge);
    entry.snapshot = std::move(*snapshot);
    entry.workspace_id = std::string(workspace_id);
    entry.session_id = std::string(session_id);
    entry.instructions = std::move(*translated);
    entry.key_digest = context.key_digest;
    entry.history_digest = history_digest(stored);
    return context.pool->store(std::move(entry), context.generation, context.lease);
}

}  // namespace kesto::core
