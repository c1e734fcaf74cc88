#pragma once

// Records the agent core reports about runs: how a stopped run can be taken up again, the notice
// of a run that ended without an answer, the receipts of file changes and the evidence cited.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Agent/ScopeDescriptor.h"
#include "Agent/StoredForm.h"
#include "Documents/JSONValue.h"
#include "kesto-support/rfc3339.h"

namespace kesto {

enum class RuntimeRecoveryAction {
    continue_,
    resume,
    openProviderSettings,
    retryCore,
    reopenWorkspace,
    adjustSettings,
    startOver
};
std::string_view rawValue(RuntimeRecoveryAction action);

struct RuntimeRecoveryProgress {
    std::optional<std::uint64_t> elapsedMs = std::nullopt;
    std::optional<std::int64_t> modelTurns = std::nullopt;
    std::optional<std::int64_t> completedToolCalls = std::nullopt;

    nlohmann::json stored() const;
    static Stored<RuntimeRecoveryProgress> fromStored(const nlohmann::json& value);
    friend bool operator==(const RuntimeRecoveryProgress&,
                           const RuntimeRecoveryProgress&) = default;
};

struct RuntimeRecoveryMetadata {
    bool resumable = false;
    bool durable = false;
    RuntimeRecoveryAction recommendedAction = RuntimeRecoveryAction::continue_;
    std::optional<RuntimeRecoveryProgress> progress = std::nullopt;

    nlohmann::json stored() const;
    static Stored<RuntimeRecoveryMetadata> fromStored(const nlohmann::json& value);
    friend bool operator==(const RuntimeRecoveryMetadata&,
                           const RuntimeRecoveryMetadata&) = default;
};

struct RuntimeNoticeMetadata {
    std::string runID;  // "runId" on the wire
    std::string terminal;
    std::string category;
    std::string reason;
    std::optional<RuntimeRecoveryMetadata> recovery = std::nullopt;

    nlohmann::json stored() const;
    static Stored<RuntimeNoticeMetadata> fromStored(const nlohmann::json& value);
    friend bool operator==(const RuntimeNoticeMetadata&, const RuntimeNoticeMetadata&) = default;
};

enum class WorkspaceMutationOperation { create, update, delete_ };
enum class WorkspaceMutationCommitSource { normal, recovered };
std::string_view rawValue(WorkspaceMutationOperation operation);
std::optional<WorkspaceMutationOperation> workspaceMutationOperationFromRawValue(
    std::string_view raw);
std::string_view rawValue(WorkspaceMutationCommitSource source);

struct WorkspaceMutationReceipt {
    std::string mutationId;
    std::string runId;
    std::string runInputId;
    std::string toolCallId;
    WorkspaceMutationOperation operation = WorkspaceMutationOperation::update;
    std::string path;
    std::optional<std::string> beforeRevision = std::nullopt;
    std::optional<std::string> afterRevision = std::nullopt;
    std::optional<std::uint64_t> beforeByteSize = std::nullopt;
    std::optional<std::uint64_t> afterByteSize = std::nullopt;
    support::UtcTime committedAt{};
    WorkspaceMutationCommitSource source = WorkspaceMutationCommitSource::normal;

    const std::string& id() const { return mutationId; }
    nlohmann::json stored() const;
    static Stored<WorkspaceMutationReceipt> fromStored(const nlohmann::json& value);
    friend bool operator==(const WorkspaceMutationReceipt&,
                           const WorkspaceMutationReceipt&) = default;
};

enum class EvidenceSource { bufferOverlay, disk, gitTree };
std::string_view rawValue(EvidenceSource source);

struct Revision {
    std::string kind;
    JSONValue value;

    nlohmann::json stored() const { return {{"kind", kind}, {"value", value.json()}}; }
    static Stored<Revision> fromStored(const nlohmann::json& value);
    friend bool operator==(const Revision&, const Revision&) = default;
};

struct Evidence {
    std::string evidenceID;
    std::string workspaceID;
    std::string path;
    SourceRange range;
    EvidenceSource source = EvidenceSource::disk;
    Revision revision;
    std::string label;
    std::optional<std::string> excerpt = std::nullopt;

    const std::string& id() const { return evidenceID; }
    nlohmann::json stored() const;
    static Stored<Evidence> fromStored(const nlohmann::json& value);
    friend bool operator==(const Evidence&, const Evidence&) = default;
};

// An RFC 3339 timestamp member, with or without fractional seconds.
namespace stored {
Stored<support::UtcTime> timestamp(const nlohmann::json& object, const char* key);
}

}  // namespace kesto
