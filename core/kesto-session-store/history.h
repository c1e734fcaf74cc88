#pragma once

// The events of `history.jsonl` and the payloads they carry. Every payload is written in its
// value form (keys in byte order) as the event's payload, and read back from that JSON value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kesto-protocol/record_reader.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/mutation.h"
#include "kesto-session-store/stored_message.h"
#include "kesto-support/rfc3339.h"

namespace kesto::store {

namespace history::event_type {
inline constexpr std::string_view kSessionCreated = "session.created";
inline constexpr std::string_view kSessionMetadataUpdated = "session.metadata.updated";
inline constexpr std::string_view kSessionDeleted = "session.deleted";
inline constexpr std::string_view kQueryCommitted = "query.committed";
inline constexpr std::string_view kQueryRevised = "query.revised";
inline constexpr std::string_view kResponseCommitted = "response.committed";
inline constexpr std::string_view kContinuationCommitted = "continuation.committed";
inline constexpr std::string_view kReviewChanged = "review.changed";
inline constexpr std::string_view kMutationPrepared = "mutation.prepared";
inline constexpr std::string_view kMutationCommitted = "mutation.committed";
inline constexpr std::string_view kMutationFailed = "mutation.failed";
// The closed list: a history holding any other type cannot be read.
inline constexpr std::array<std::string_view, 11> kAll = {
    kSessionCreated,   kSessionMetadataUpdated, kSessionDeleted,        kQueryCommitted,
    kQueryRevised,     kResponseCommitted,      kContinuationCommitted, kReviewChanged,
    kMutationPrepared, kMutationCommitted,      kMutationFailed};
}  // namespace history::event_type

// The "fork" of a forked session's "session.created" payload: the fork request and the lineage
// the forked session's summary carries.
struct StoredSessionForkOrigin {
    std::string request_id{};
    SessionLineage lineage{};  // depth 1 to 64

    friend bool operator==(const StoredSessionForkOrigin&,
                           const StoredSessionForkOrigin&) = default;
};

namespace history {

inline constexpr std::uint32_t kMaxForkDepth = 64;
inline constexpr std::string_view kForkOriginInvalid = "session fork origin is invalid";

// The identifiers' forms and a depth of 1 to 64; else a corrupt log.
support::Expected<void, SessionStoreError> validate_fork_origin(
    const StoredSessionForkOrigin& origin);

}  // namespace history

// "query.committed": a user query starts a run.
struct QueryCommittedPayload {
    std::string run_id{};
    std::string response_language{};
    StoredMessage message{};
    bool inherited = false;
    std::optional<std::string> fallback_title{};

    friend bool operator==(const QueryCommittedPayload&, const QueryCommittedPayload&) = default;
};

// "query.revised": a visible query is replaced, with every message after it.
struct QueryRevisedPayload {
    std::string revision_id{};
    std::string target_message_id{};
    std::optional<std::string> base_message_id{};  // null when the target is the first message
    std::string run_id{};
    std::string response_language{};
    StoredMessage replacement{};
    std::uint64_t superseded_message_count = 0;
    std::string superseded_through_message_id{};
    std::string superseded_message_id_digest{};
    std::optional<std::string> fallback_title{};

    friend bool operator==(const QueryRevisedPayload&, const QueryRevisedPayload&) = default;
};

// "response.committed": a run ends with its answer or runtime notice.
struct ResponseCommittedPayload {
    std::string run_id{};
    std::string terminal{};
    StoredMessage assistant{};

    friend bool operator==(const ResponseCommittedPayload&,
                           const ResponseCommittedPayload&) = default;
};

// "continuation.committed": an interrupted run is continued by a new run.
struct ContinuationCommittedPayload {
    std::string control_id{};
    ContinuationCommitIdentity identity{};

    friend bool operator==(const ContinuationCommittedPayload&,
                           const ContinuationCommittedPayload&) = default;
};

}  // namespace kesto::store

namespace kesto::protocol::read {

template <>
struct RecordTraits<store::StoredSessionForkOrigin> {
    using R = store::StoredSessionForkOrigin;
    static constexpr std::string_view name = "StoredSessionForkOrigin";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple_cat(std::tuple{field("requestId", &R::request_id)}, flatten(&R::lineage));
};

template <>
struct RecordTraits<store::QueryCommittedPayload> {
    using R = store::QueryCommittedPayload;
    static constexpr std::string_view name = "QueryCommittedPayload";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("runId", &R::run_id),
        field("responseLanguage", &R::response_language),
        field("message", &R::message),
        defaulted("inherited", &R::inherited),
        defaulted("fallbackTitle", &R::fallback_title),
    };
};

template <>
struct RecordTraits<store::QueryRevisedPayload> {
    using R = store::QueryRevisedPayload;
    static constexpr std::string_view name = "QueryRevisedPayload";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("revisionId", &R::revision_id),
        field("targetMessageId", &R::target_message_id),
        field("baseMessageId", &R::base_message_id).null_when_absent(),
        field("runId", &R::run_id),
        field("responseLanguage", &R::response_language),
        field("replacement", &R::replacement),
        field("supersededMessageCount", &R::superseded_message_count).named("usize"),
        field("supersededThroughMessageId", &R::superseded_through_message_id),
        field("supersededMessageIdDigest", &R::superseded_message_id_digest),
        defaulted("fallbackTitle", &R::fallback_title),
    };
};

template <>
struct RecordTraits<store::ResponseCommittedPayload> {
    using R = store::ResponseCommittedPayload;
    static constexpr std::string_view name = "ResponseCommittedPayload";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("runId", &R::run_id),
        field("terminal", &R::terminal),
        field("assistant", &R::assistant),
    };
};

template <>
struct RecordTraits<store::ContinuationCommittedPayload> {
    using R = store::ContinuationCommittedPayload;
    static constexpr std::string_view name = "ContinuationCommittedPayload";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("controlId", &R::control_id), field("identity", &R::identity)};
};

extern template struct Reading<store::StoredSessionForkOrigin>;
extern template struct Reading<store::ContinuationCommittedPayload>;
extern template struct Reading<store::QueryCommittedPayload>;
extern template struct Reading<store::QueryRevisedPayload>;
extern template struct Reading<store::ResponseCommittedPayload>;

}  // namespace kesto::protocol::read
