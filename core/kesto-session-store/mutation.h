#pragma once

// The records of a workspace file change made by a run: the preparation recorded before the file
// is touched, the receipt once the change is committed, and the payloads of the events that end a
// pending mutation. Unlike most store records, the preparation and the receipt write every key,
// null for an absent value.
//
// The contract's receipt (contract::KAPWorkspaceMutationReceipt) has the same keys but holds its
// time as text and writes only the value form, so the store keeps its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kesto-protocol/record_reader.h"
#include "kesto-session-store/session_store_error.h"
#include "kesto-support/expected.h"
#include "kesto-support/rfc3339.h"

namespace kesto::store {

enum class WorkspaceMutationOperation { Create, Update, Delete };
enum class WorkspaceMutationCommitSource { Normal, Recovered };

struct WorkspaceMutationPreparation {
    std::string mutation_id{};
    std::string run_id{};
    std::string run_input_id{};
    std::string tool_call_id{};
    WorkspaceMutationOperation operation = WorkspaceMutationOperation::Create;
    std::string path{};
    std::optional<std::string> before_revision{};
    std::optional<std::string> after_revision{};
    std::optional<std::uint64_t> before_byte_size{};
    std::optional<std::uint64_t> after_byte_size{};

    void to_json(std::string& out) const;  // direct form, appended
    nlohmann::json to_value() const;

    friend bool operator==(const WorkspaceMutationPreparation&,
                           const WorkspaceMutationPreparation&) = default;
};

// The preparation's ten fields, then when and by whom it was committed.
struct WorkspaceMutationReceipt {
    WorkspaceMutationPreparation preparation{};
    support::UtcTime committed_at{};
    WorkspaceMutationCommitSource source = WorkspaceMutationCommitSource::Normal;

    void to_json(std::string& out) const;
    nlohmann::json to_value() const;

    friend bool operator==(const WorkspaceMutationReceipt&,
                           const WorkspaceMutationReceipt&) = default;
};

// Payload of "mutation.committed".
struct WorkspaceMutationCommittedPayload {
    std::string mutation_id{};
    WorkspaceMutationCommitSource source = WorkspaceMutationCommitSource::Normal;

    friend bool operator==(const WorkspaceMutationCommittedPayload&,
                           const WorkspaceMutationCommittedPayload&) = default;
};

// Payload of "mutation.failed".
struct WorkspaceMutationFailedPayload {
    std::string mutation_id{};
    bool recovered = false;

    friend bool operator==(const WorkspaceMutationFailedPayload&,
                           const WorkspaceMutationFailedPayload&) = default;
};

namespace mutation {

inline constexpr std::size_t kMaxToolCallIdBytes = 1024;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::uint64_t kMaxByteSize = 2097152;

inline constexpr std::string_view kIdentityOrPathInvalid =
    "workspace mutation identity or path is invalid";
inline constexpr std::string_view kRevisionInvalid = "workspace mutation revision is invalid";
inline constexpr std::string_view kMetadataInvalid = "workspace mutation metadata is invalid";

// Checked before a preparation is appended and again when one is replayed: identifiers, then
// tool call and path, then revisions, then the values the operation allows and the sizes.
support::Expected<void, SessionStoreError> validate_preparation(
    const WorkspaceMutationPreparation& preparation);

// "sha256:" and 64 lower-case hexadecimal digits.
bool is_content_revision(std::string_view text) noexcept;

}  // namespace mutation

}  // namespace kesto::store

namespace kesto::protocol::read {

template <>
struct EnumTraits<store::WorkspaceMutationOperation> {
    static constexpr auto names = std::to_array<std::string_view>({"create", "update", "delete"});
};

template <>
struct EnumTraits<store::WorkspaceMutationCommitSource> {
    static constexpr auto names = std::to_array<std::string_view>({"normal", "recovered"});
};

template <>
struct RecordTraits<store::WorkspaceMutationPreparation> {
    using R = store::WorkspaceMutationPreparation;
    static constexpr std::string_view name = "WorkspaceMutationPreparation";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("mutationId", &R::mutation_id),
        field("runId", &R::run_id),
        field("runInputId", &R::run_input_id),
        field("toolCallId", &R::tool_call_id),
        field("operation", &R::operation),
        field("path", &R::path),
        field("beforeRevision", &R::before_revision).null_when_absent(),
        field("afterRevision", &R::after_revision).null_when_absent(),
        field("beforeByteSize", &R::before_byte_size).null_when_absent(),
        field("afterByteSize", &R::after_byte_size).null_when_absent(),
    };
};

template <>
struct RecordTraits<store::WorkspaceMutationReceipt> {
    using R = store::WorkspaceMutationReceipt;
    static constexpr std::string_view name = "WorkspaceMutationReceipt";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple_cat(
        flatten(&R::preparation),
        std::tuple{field("committedAt", &R::committed_at), field("source", &R::source)});
};

template <>
struct RecordTraits<store::WorkspaceMutationCommittedPayload> {
    using R = store::WorkspaceMutationCommittedPayload;
    static constexpr std::string_view name = "WorkspaceMutationCommittedPayload";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("mutationId", &R::mutation_id), field("source", &R::source)};
};

template <>
struct RecordTraits<store::WorkspaceMutationFailedPayload> {
    using R = store::WorkspaceMutationFailedPayload;
    static constexpr std::string_view name = "WorkspaceMutationFailedPayload";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields =
        std::tuple{field("mutationId", &R::mutation_id), field("recovered", &R::recovered)};
};

extern template struct Reading<store::WorkspaceMutationPreparation>;
extern template struct Reading<store::WorkspaceMutationReceipt>;
extern template struct Reading<store::WorkspaceMutationCommittedPayload>;
extern template struct Reading<store::WorkspaceMutationFailedPayload>;
extern template struct TextReading<store::WorkspaceMutationPreparation>;
extern template struct TextReading<store::WorkspaceMutationReceipt>;

}  // namespace kesto::protocol::read
