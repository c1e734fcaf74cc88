#pragma once

// The commit identities of run inputs (a query, a continuation), the store's identifier rules, the
// identifiers and digests it derives itself, and the checks that bind run, query message and
// continuation control identifiers to the submission that first used them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/agent_message.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-session-store/agent_messages.h"
#include "kesto-session-store/mutation.h"
#include "kesto-session-store/session_store_error.h"
#include "kesto-session-store/stored_message.h"
#include "kesto-support/expected.h"
#include "kesto-support/sha256.h"

namespace kesto::store {

// The values that make up a committed query.
struct QueryCommitIdentity {
    std::string run_id;
    std::string text;
    std::vector<nlohmann::json> context;
    std::vector<AgentImage> images;
    std::optional<std::string> revision_target;  // written as null when absent
    std::string response_language;
    bool workspace_write_enabled = false;
    bool inherited = false;

    void to_json(std::string& out) const;  // direct form, appended
    nlohmann::json to_value() const;

    // Equal in every field, context items compared by kind and value.
    bool same_as(const QueryCommitIdentity& other) const;

    friend bool operator==(const QueryCommitIdentity&, const QueryCommitIdentity&) = default;
};

// The values that make up a committed continuation of an interrupted run.
struct ContinuationCommitIdentity {
    std::string run_id;
    std::string interrupted_run_id;
    std::string source_query_message_id;
    std::vector<nlohmann::json> context;
    std::string response_language;
    bool workspace_write_enabled = false;
    bool inherited = false;
    // Receipts of the mutations the continuation's run committed; left out when empty.
    std::vector<WorkspaceMutationReceipt> workspace_mutations;

    void to_json(std::string& out) const;  // direct form, appended
    nlohmann::json to_value() const;

    // The identifiers' forms, two different runs, a language that is not blank, no receipts yet.
    support::Expected<void, SessionStoreError> validate() const;

    friend bool operator==(const ContinuationCommitIdentity&,
                           const ContinuationCommitIdentity&) = default;
};

// An identity as the history's identity pages keep it: tagged by `kind`.
struct QueryRunInput {
    QueryCommitIdentity identity;
    friend bool operator==(const QueryRunInput&, const QueryRunInput&) = default;
};
struct ContinuationRunInput {
    ContinuationCommitIdentity identity;
    friend bool operator==(const ContinuationRunInput&, const ContinuationRunInput&) = default;
};
using RunInputCommitIdentity = std::variant<QueryRunInput, ContinuationRunInput>;

// `kind` first, then `identity`.
void write_run_input_identity(const RunInputCommitIdentity& identity, std::string& out);

// Equal by structure: the same kind (integers of either sign are one kind), equal scalars, equal
// lists element by element, equal objects key by key.
bool same_json_value(const nlohmann::json& a, const nlohmann::json& b);
bool same_json_values(const std::vector<nlohmann::json>& a, const std::vector<nlohmann::json>& b);

// Nothing, or InvalidIdentifier when `text` is not a durable identifier.
support::Expected<void, SessionStoreError> is_durable_identifier(std::string_view text);

// "m:" and 20 lowercase hexadecimal digits.
bool is_derived_message_identifier(std::string_view text);

// One of "completed", "failed", "cancelled", "interrupted", "budgetExhausted".
support::Expected<void, SessionStoreError> validate_run_terminal(std::string_view terminal);

// A random version-4 UUID, lowercase.
std::string new_event_identifier();

// The key under which the store knows an agent message: its message, control or checkpoint
// identifier, or "tool:" and the call identifier for a tool result.
std::string agent_message_identity_key(const models::AgentMessage& message);

// The committed inputs of a workspace, held by the repository while the workspace is open.
struct WorkspaceIdentityIndex {
    struct QueryEntry {
        std::string session_id;
        QueryCommitIdentity identity;
    };
    struct ContinuationEntry {
        std::string session_id;
        ContinuationCommitIdentity identity;
    };
    struct RunEntry {
        std::string session_id;
        std::string input_id;  // the query message or continuation control that opened the run
    };
    std::unordered_map<std::string, QueryEntry> query_messages;
    std::unordered_map<std::string, ContinuationEntry> continuation_controls;
    std::unordered_map<std::string, RunEntry> runs;
};

namespace identity {

// The message identifier of a run's final answer: the same run always gives the same one.
std::string run_response_message_id(std::string_view run_id);

// SHA-256 as 64 lowercase hexadecimal digits.
std::string hex_digest(std::string_view bytes);

// The digest of a list of agent messages written as one compact JSON array ("[]" when empty):
// "sha256:" and its hexadecimal digits, or its raw bytes.
std::string sha256_text(const std::vector<models::AgentMessage>& messages);
support::Sha256Digest sha256_bytes(const std::vector<models::AgentMessage>& messages);

// Both checks pass before either map is extended, so a refused submission leaves the index as
// it was and a corrected retry is judged afresh.
support::Expected<void, SessionStoreError> check_run_input_ownership(
    WorkspaceIdentityIndex& index, std::string_view session_id, std::string_view query_message_id,
    const QueryCommitIdentity& identity);
support::Expected<void, SessionStoreError> check_continuation_ownership(
    WorkspaceIdentityIndex& index, std::string_view session_id, std::string_view control_id,
    const ContinuationCommitIdentity& identity);

}  // namespace identity

// "sha256:" over each message's identifier followed by a zero byte: which messages a query
// revision supersedes.
std::string superseded_message_id_digest(const std::vector<StoredMessage>& messages);

// SHA-256 of a query revision's rebase payload without its "sourceThroughSequence", keys sorted.
support::Expected<support::Sha256Digest, SessionStoreError> query_rebase_digest(
    const nlohmann::json& payload);

// SHA-256 of {"assistant": the answer without "createdAt", "runId", "terminal"}, keys sorted.
support::Expected<support::Sha256Digest, SessionStoreError> answer_commit_digest(
    const StoredMessage& message, std::string_view run_id, std::string_view terminal);

}  // namespace kesto::store

namespace kesto::protocol::read {

template <>
struct RecordTraits<store::QueryCommitIdentity> {
    using R = store::QueryCommitIdentity;
    static constexpr std::string_view name = "QueryCommitIdentity";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("runId", &R::run_id),
        field("text", &R::text),
        field("context", &R::context),
        field("images", &R::images),
        field("revisionTarget", &R::revision_target).null_when_absent(),
        field("responseLanguage", &R::response_language),
        field("workspaceWriteEnabled", &R::workspace_write_enabled),
        defaulted("inherited", &R::inherited),
    };
};

template <>
struct RecordTraits<store::ContinuationCommitIdentity> {
    using R = store::ContinuationCommitIdentity;
    static constexpr std::string_view name = "ContinuationCommitIdentity";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("runId", &R::run_id),
        field("interruptedRunId", &R::interrupted_run_id),
        field("sourceQueryMessageId", &R::source_query_message_id),
        field("context", &R::context),
        field("responseLanguage", &R::response_language),
        field("workspaceWriteEnabled", &R::workspace_write_enabled),
        defaulted("inherited", &R::inherited),
        defaulted("workspaceMutations", &R::workspace_mutations).omit_when_empty(),
    };
};

// A variant's faults name it "struct variant RunInputCommitIdentity::Query".
template <>
struct RecordTraits<store::QueryRunInput> {
    static constexpr std::string_view name = "variant RunInputCommitIdentity::Query";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("identity", &store::QueryRunInput::identity)};
};

template <>
struct RecordTraits<store::ContinuationRunInput> {
    static constexpr std::string_view name = "variant RunInputCommitIdentity::Continuation";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("identity", &store::ContinuationRunInput::identity)};
};

template <>
struct TaggedTraits<store::RunInputCommitIdentity> {
    static constexpr std::string_view name = "RunInputCommitIdentity";
    static constexpr std::string_view tag = "kind";
    static constexpr auto names = std::to_array<std::string_view>({"query", "continuation"});
};

extern template struct Reading<store::QueryCommitIdentity>;
extern template struct Reading<store::ContinuationCommitIdentity>;
extern template struct Reading<store::RunInputCommitIdentity>;
extern template struct TextReading<store::QueryCommitIdentity>;
extern template struct TextReading<store::ContinuationCommitIdentity>;
extern template struct TextReading<store::RunInputCommitIdentity>;

}  // namespace kesto::protocol::read
