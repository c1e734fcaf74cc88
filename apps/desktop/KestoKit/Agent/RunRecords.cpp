#include "Agent/RunRecords.h"

namespace kesto {

using nlohmann::json;
using support::unexpected;

namespace {

const std::initializer_list<const char*> kActions{
    "continue",       "resume",   "openProviderSettings", "retryCore", "reopenWorkspace",
    "adjustSettings", "startOver"};
const std::initializer_list<const char*> kOperations{"create", "update", "delete"};
const std::initializer_list<const char*> kCommitSources{"normal", "recovered"};
const std::initializer_list<const char*> kEvidenceSources{"bufferOverlay", "disk", "gitTree"};

template <class E>
std::string_view nameOf(E value, std::initializer_list<const char*> names) {
    return *(names.begin() + static_cast<std::size_t>(value));
}

}  // namespace

Stored<support::UtcTime> stored::timestamp(const json& object, const char* key) {
    KESTO_READ(text, stored::text(object, key));
    auto time = support::parse_rfc3339(*text);
    if (!time)
        return unexpected(
            StoredFormError{std::string("\"") + key + "\" is not a date: " + time.error()});
    return *time;
}

std::string_view rawValue(RuntimeRecoveryAction action) {
    return nameOf(action, kActions);
}
std::string_view rawValue(WorkspaceMutationOperation operation) {
    return nameOf(operation, kOperations);
}
std::optional<WorkspaceMutationOperation> workspaceMutationOperationFromRawValue(
    std::string_view raw) {
    std::size_t index = 0;
    for (const char* name : kOperations) {
        if (raw == name) return static_cast<WorkspaceMutationOperation>(index);
        ++index;
    }
    return std::nullopt;
}
std::string_view rawValue(WorkspaceMutationCommitSource source) {
    return nameOf(source, kCommitSources);
}
std::string_view rawValue(EvidenceSource source) {
    return nameOf(source, kEvidenceSources);
}

json RuntimeRecoveryProgress::stored() const {
    json object = json::object();
    if (elapsedMs) object["elapsedMs"] = *elapsedMs;
    if (modelTurns) object["modelTurns"] = *modelTurns;
    if (completedToolCalls) object["completedToolCalls"] = *completedToolCalls;
    return object;
}

Stored<RuntimeRecoveryProgress> RuntimeRecoveryProgress::fromStored(const json& value) {
    if (!value.is_object()) return unexpected(StoredFormError{"expected an object"});
    KESTO_READ(elapsed, stored::optionalCount(value, "elapsedMs"));
    KESTO_READ(turns, stored::optionalInteger(value, "modelTurns"));
    KESTO_READ(calls, stored::optionalInteger(value, "completedToolCalls"));
    return RuntimeRecoveryProgress{*elapsed, *turns, *calls};
}

json RuntimeRecoveryMetadata::stored() const {
    json object = {{"resumable", resumable},
                   {"durable", durable},
                   {"recommendedAction", std::string(rawValue(recommendedAction))}};
    if (progress) object["progress"] = progress->stored();
    return object;
}

Stored<RuntimeRecoveryMetadata> RuntimeRecoveryMetadata::fromStored(const json& value) {
    KESTO_READ(resumable, stored::boolean(value, "resumable"));
    KESTO_READ(durable, stored::boolean(value, "durable"));
    KESTO_READ(action, stored::oneOf(value, "recommendedAction", kActions));
    KESTO_READ(progress, stored::optionalRecord<RuntimeRecoveryProgress>(
                             value, "progress", RuntimeRecoveryProgress::fromStored));
    return RuntimeRecoveryMetadata{*resumable, *durable,
                                   static_cast<RuntimeRecoveryAction>(*action), *progress};
}

json RuntimeNoticeMetadata::stored() const {
    json object = {
        {"runId", runID}, {"terminal", terminal}, {"category", category}, {"reason", reason}};
    if (recovery) object["recovery"] = recovery->stored();
    return object;
}

Stored<RuntimeNoticeMetadata> RuntimeNoticeMetadata::fromStored(const json& value) {
    KESTO_READ(run, stored::text(value, "runId"));
    KESTO_READ(terminal, stored::text(value, "terminal"));
    KESTO_READ(category, stored::text(value, "category"));
    KESTO_READ(reason, stored::text(value, "reason"));
    KESTO_READ(recovery, stored::optionalRecord<RuntimeRecoveryMetadata>(
                             value, "recovery", RuntimeRecoveryMetadata::fromStored));
    return RuntimeNoticeMetadata{*run, *terminal, *category, *reason, *recovery};
}

json WorkspaceMutationReceipt::stored() const {
    json object = {{"mutationId", mutationId},
                   {"runId", runId},
                   {"runInputId", runInputId},
                   {"toolCallId", toolCallId},
                   {"operation", std::string(rawValue(operation))},
                   {"path", path},
                   {"committedAt", support::format_rfc3339_utc(committedAt)},
                   {"source", std::string(rawValue(source))}};
    if (beforeRevision) object["beforeRevision"] = *beforeRevision;
    if (afterRevision) object["afterRevision"] = *afterRevision;
    if (beforeByteSize) object["beforeByteSize"] = *beforeByteSize;
    if (afterByteSize) object["afterByteSize"] = *afterByteSize;
    return object;
}

Stored<WorkspaceMutationReceipt> WorkspaceMutationReceipt::fromStored(const json& value) {
    WorkspaceMutationReceipt receipt;
    KESTO_READ(mutation, stored::text(value, "mutationId"));
    KESTO_READ(run, stored::text(value, "runId"));
    KESTO_READ(input, stored::text(value, "runInputId"));
    KESTO_READ(call, stored::text(value, "toolCallId"));
    KESTO_READ(operation, stored::oneOf(value, "operation", kOperations));
    KESTO_READ(path, stored::text(value, "path"));
    KESTO_READ(before, stored::optionalText(value, "beforeRevision"));
    KESTO_READ(after, stored::optionalText(value, "afterRevision"));
    KESTO_READ(beforeSize, stored::optionalCount(value, "beforeByteSize"));
    KESTO_READ(afterSize, stored::optionalCount(value, "afterByteSize"));
    KESTO_READ(committed, stored::timestamp(value, "committedAt"));
    KESTO_READ(source, stored::oneOf(value, "source", kCommitSources));
    return WorkspaceMutationReceipt{*mutation,
                                    *run,
                                    *input,
                                    *call,
                                    static_cast<WorkspaceMutationOperation>(*operation),
                                    *path,
                                    *before,
                                    *after,
                                    *beforeSize,
                                    *afterSize,
                                    *committed,
                                    static_cast<WorkspaceMutationCommitSource>(*source)};
}

Stored<Revision> Revision::fromStored(const json& value) {
    KESTO_READ(kind, stored::text(value, "kind"));
    KESTO_READ(revision, stored::member(value, "value"));
    return Revision{*kind, JSONValue(**revision)};
}

json Evidence::stored() const {
    json object = {{"evidenceId", evidenceID},
                   {"workspaceId", workspaceID},
                   {"path", path},
                   {"range", range.stored()},
                   {"source", std::string(rawValue(source))},
                   {"revision", revision.stored()},
                   {"label", label}};
    if (excerpt) object["excerpt"] = *excerpt;
    return object;
}

Stored<Evidence> Evidence::fromStored(const json& value) {
    KESTO_READ(id, stored::text(value, "evidenceId"));
    KESTO_READ(workspace, stored::text(value, "workspaceId"));
    KESTO_READ(path, stored::text(value, "path"));
    KESTO_READ(rangeMember, stored::member(value, "range"));
    KESTO_READ(range, SourceRange::fromStored(**rangeMember));
    KESTO_READ(source, stored::oneOf(value, "source", kEvidenceSources));
    KESTO_READ(revisionMember, stored::member(value, "revision"));
    KESTO_READ(revision, Revision::fromStored(**revisionMember));
    KESTO_READ(label, stored::text(value, "label"));
    KESTO_READ(excerpt, stored::optionalText(value, "excerpt"));
    return Evidence{*id,       *workspace, *path,   *range, static_cast<EvidenceSource>(*source),
                    *revision, *label,     *excerpt};
}

}  // namespace kesto
