#include "kesto-session-store/agent_rebase.h"

#include <algorithm>
#include <utility>

#include "kesto-session-store/admission.h"
#include "kesto-session-store/identity.h"

namespace kesto::store::agent_rebase {
namespace {

using support::unexpected;
using M = AgentMessage;

SessionStoreError corrupt(std::string_view detail) {
    return SessionStoreError::corrupt(detail);
}

constexpr std::string_view kSessionFork = "sessionFork";
constexpr std::string_view kQueryRevision = "queryRevision";
constexpr std::string_view kContextCompaction = "contextCompaction";
constexpr std::string_view kToolsetCompatibility = "toolsetCompatibility";

// The committed-history inputs a list gives itself: everything it holds counts as committed.
history::CommittedHistory inputs_of(const std::vector<AgentMessage>& messages) {
    history::CommittedHistory committed;
    for (const AgentMessage& message : messages) {
        if (const auto* u = std::get_if<M::User>(&message.value)) {
            committed.queries.insert(u->message_id);
        } else if (const auto* c = std::get_if<M::ContinuationControl>(&message.value)) {
            committed.queries.insert(c->control_id);
        } else if (const auto* a = std::get_if<M::Assistant>(&message.value)) {
            if (a->tool_calls.empty()) committed.answers.insert(a->message_id);
        } else if (const auto* n = std::get_if<M::RuntimeNotice>(&message.value)) {
            committed.notices.insert_or_assign(n->message_id, message);
        }
    }
    return committed;
}

// A rebase is applied to the branch as the verifiers and the read model apply it.
StoreResult<void> apply_to_branch(const StoredEvent& event, bool check_boundary,
                                  std::vector<AgentMessage>& branch,
                                  std::optional<PendingToolGroup>& pending,
                                  const history::CommittedHistory& committed) {
    auto carried = agent_event_messages(event);
    if (!carried) return unexpected(std::move(carried).error());
    if (!carried->rebase) {
        return agent_reducer::accept_message(branch, pending, carried->messages.front(), committed);
    }
    const AgentContextRebasedPayload& payload = *carried->rebase;
    const bool prior_tail = event.sequence == 0
                                ? !payload.source_through_sequence
                                : payload.source_through_sequence == event.sequence - 1;
    if (!prior_tail)
        return unexpected(
            corrupt("agent context rebase source sequence does not match its prior tail"));
    if (check_boundary) {
        if (auto boundary = check_source_boundary(payload, branch); !boundary) return boundary;
    }
    if (!agent_reducer::contains_message_id(payload, committed.revision_gate)) return {};
    auto collected = agent_reducer::collect_messages(payload.messages, committed);
    if (!collected) return unexpected(std::move(collected).error());
    branch = std::move(*collected);
    pending.reset();
    return {};
}

}  // namespace

StoreResult<void> validate_rebase_payload(const StoredEvent& event) {
    if (event.type == agent_event_type::kMessageAppended) {
        nlohmann::json copy = event.payload;
        auto message = agent_message_from_value(std::move(copy));
        if (!message) return unexpected(SessionStoreError::json(message.error()));
        return admit_agent_message(*message);
    }
    if (event.type != agent_event_type::kContextRebased)
        return unexpected(corrupt("unknown required agent message event type " + event.type));
    nlohmann::json copy = event.payload;
    auto read = AgentContextRebasedPayload::from_json_value(std::move(copy));
    if (!read) return unexpected(SessionStoreError::json(read.error()));
    const AgentContextRebasedPayload& p = *read;

    const std::string& reason = p.reason;
    if (reason != kSessionFork && reason != kQueryRevision && reason != kContextCompaction &&
        reason != kToolsetCompatibility) {
        return unexpected(corrupt("agent context rebase reason is invalid"));
    }
    if ((reason == kQueryRevision) != p.history_commit_message_id.has_value())
        return unexpected(corrupt("agent context rebase has an invalid history gate"));
    if (reason == kSessionFork && (p.source_through_sequence != 0u || !p.source_message_id ||
                                   p.source_digest != identity::sha256_text(p.messages))) {
        return unexpected(corrupt("agent session fork import metadata is invalid"));
    }
    const bool complete = p.source_digest && p.compaction_id && p.compaction_record;
    const bool compaction_ok =
        reason == kContextCompaction
            ? complete && !p.replaced_message_identities.empty() && !p.messages.empty() &&
                  std::holds_alternative<M::ContextCheckpoint>(p.messages.front().value)
            : !complete || p.replaced_message_identities.empty();
    if (!compaction_ok)
        return unexpected(corrupt("agent context rebase compaction metadata is invalid"));
    if (p.source_through_sequence && *p.source_through_sequence >= event.sequence)
        return unexpected(corrupt("agent context rebase source sequence is invalid"));
    for (const AgentMessage& message : p.messages) {
        if (auto admitted = admit_agent_message(message); !admitted) return admitted;
    }
    return validate_baseline(p.messages);
}

StoreResult<void> validate_baseline(const std::vector<AgentMessage>& messages) {
    auto collected = agent_reducer::collect_messages(messages, inputs_of(messages));
    if (!collected) return unexpected(std::move(collected).error());
    if (*collected != messages)
        return unexpected(
            corrupt("agent context baseline is not a complete canonical message list"));
    return {};
}

std::optional<std::string> boundary_identifier(const std::vector<AgentMessage>& messages) {
    for (auto at = messages.rbegin(); at != messages.rend(); ++at) {
        if (std::holds_alternative<M::Tool>(at->value)) continue;
        if (const auto* c = std::get_if<M::ContextCheckpoint>(&at->value))
            return c->checkpoint.covered_through_message_id;
        return agent_message_identity_key(*at);
    }
    return std::nullopt;
}

StoreResult<CompactionPlan> plan_compaction(const std::vector<AgentMessage>& branch,
                                            const std::vector<AgentMessage>& messages) {
    const M::ContextCheckpoint* leading =
        messages.empty() ? nullptr : std::get_if<M::ContextCheckpoint>(&messages.front().value);
    if (leading == nullptr)
        return unexpected(corrupt("context compaction requires a leading checkpoint"));
    const std::size_t a = branch.size();
    const std::size_t b = messages.size();
    const bool later_checkpoint =
        std::any_of(messages.begin() + 1, messages.end(), [](const AgentMessage& m) {
            return std::holds_alternative<M::ContextCheckpoint>(m.value);
        });
    if (later_checkpoint || b > a + 1)
        return unexpected(corrupt("context compaction replacement shape is invalid"));
    const std::size_t retained = b - 1;
    if (retained >= a || !std::equal(messages.begin() + 1, messages.end(), branch.end() - retained))
        return unexpected(corrupt("context compaction recent tail is not byte-identical"));
    const std::size_t covered = a - retained;
    const std::vector<AgentMessage> prefix(branch.begin(), branch.begin() + covered);
    const std::string digest = identity::sha256_text(prefix);
    const ContextCheckpointV1& checkpoint = leading->checkpoint;
    const std::optional<std::string> boundary = boundary_identifier(prefix);
    if (checkpoint.source_digest != digest || !boundary ||
        checkpoint.covered_through_message_id != *boundary) {
        return unexpected(
            corrupt("context compaction checkpoint does not cover the replaced prefix"));
    }
    CompactionPlan plan;
    plan.source_digest = digest;
    plan.compaction_id = checkpoint.checkpoint_id;
    plan.record.checkpoint_version = "v1";
    plan.record.semantic_fallback = checkpoint.semantic_fallback;
    plan.record.prompt_revision = checkpoint.prompt_revision;
    plan.record.estimator_revision = checkpoint.estimator_revision;
    plan.record.messages_covered = covered;
    plan.record.messages_retained = retained;
    plan.record.evidence_receipts_retained = checkpoint.evidence_receipts.size();
    for (const AgentMessage& m : prefix)
        plan.replaced_message_identities.push_back(agent_message_identity_key(m));
    return plan;
}

StoreResult<void> check_source_boundary(const AgentContextRebasedPayload& p,
                                        const std::vector<AgentMessage>& branch) {
    bool matches = false;
    if (p.reason == kSessionFork) {
        matches = branch.empty() && p.source_through_sequence == 0u &&
                  !p.history_commit_message_id &&
                  boundary_identifier(p.messages) == p.source_message_id &&
                  p.source_digest == identity::sha256_text(p.messages) && !p.compaction_id &&
                  !p.compaction_record && p.replaced_message_identities.empty();
    } else if (p.reason == kQueryRevision) {
        const auto revised =
            !p.source_message_id
                ? branch.end()
                : std::find_if(branch.begin(), branch.end(), [&](const AgentMessage& m) {
                      const auto* u = std::get_if<M::User>(&m.value);
                      return u != nullptr && u->message_id == *p.source_message_id;
                  });
        if (revised != branch.end() && p.history_commit_message_id) {
            const auto i = static_cast<std::size_t>(revised - branch.begin());
            const auto* last =
                p.messages.empty() ? nullptr : std::get_if<M::User>(&p.messages.back().value);
            matches = p.messages.size() == i + 1 &&
                      std::equal(branch.begin(), revised, p.messages.begin()) && last != nullptr &&
                      last->message_id == *p.history_commit_message_id;
        }
    } else if (p.reason == kContextCompaction) {
        auto plan = plan_compaction(branch, p.messages);
        if (plan) {
            const auto& leading = std::get<M::ContextCheckpoint>(p.messages.front().value);
            matches = p.source_message_id == leading.checkpoint.covered_through_message_id &&
                      p.source_digest == plan->source_digest &&
                      p.compaction_id == plan->compaction_id &&
                      p.compaction_record == plan->record &&
                      p.replaced_message_identities == plan->replaced_message_identities &&
                      !p.replaced_message_identities.empty();
        }
    } else if (p.reason == kToolsetCompatibility) {
        matches = boundary_identifier(branch) == p.source_message_id;
    }
    if (!matches)
        return unexpected(
            corrupt("agent context rebase source boundary does not match the active branch"));
    return {};
}

StoreResult<void> verify_checkpoint_chain(const std::vector<StoredEvent>& checkpoint_events,
                                          const std::vector<StoredEvent>& tail_events,
                                          const SessionProjection& projection) {
    const history::CommittedHistory committed = history::committed_history(projection);
    std::vector<AgentMessage> branch;
    std::optional<PendingToolGroup> pending;
    bool first = true;
    for (const auto* list : {&checkpoint_events, &tail_events}) {
        for (const StoredEvent& event : *list) {
            // The branch the checkpoint's first rebase replaced lies before the checkpoint.
            const bool check_boundary = !(first && list == &checkpoint_events);
            first = false;
            if (auto applied = apply_to_branch(event, check_boundary, branch, pending, committed);
                !applied) {
                return applied;
            }
        }
    }
    return {};
}

StoreResult<void> verify_log_file(const std::filesystem::path& path,
                                  const SessionProjection& projection) {
    auto file = BufferedFile::open(path);
    if (!file) return unexpected(std::move(file).error());
    const history::CommittedHistory committed = history::committed_history(projection);
    std::vector<AgentMessage> branch;
    std::optional<PendingToolGroup> pending;
    std::uint64_t expected = 1;
    std::string line;
    while (true) {
        line.clear();
        auto read = file->read_until('\n', line);
        if (!read) return unexpected(std::move(read).error());
        if (*read == 0) return {};
        auto event = agent_log::parse_event_line(line, true, expected);
        if (!event) return unexpected(std::move(event).error());
        if (auto checked = validate_rebase_payload(*event); !checked) return checked;
        if (auto applied = apply_to_branch(*event, true, branch, pending, committed); !applied)
            return applied;
        if (auto counted = check_event_count(event->sequence); !counted) return counted;
        expected = event->sequence + 1;
    }
}

}  // namespace kesto::store::agent_rebase
