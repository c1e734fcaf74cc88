#include "kesto-core/tools/mutation.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kesto-core/tools/tool_args.h"
#include "kesto-core/tools/tool_catalog.h"
#include "kesto-support/expected.h"
#include "kesto-support/sha256.h"
#include "kesto-support/utf8.h"
#include "kesto-support/uuid.h"
#include "kesto-workspace/workspace_mutation_backend.h"

namespace kesto::core::mutation {

namespace {

using store::WorkspaceMutationOperation;
using store::WorkspaceMutationPreparation;
using workspace::WorkspaceError;

constexpr std::string_view kAuditBlocked =
    "A previous write on this path has unresolved durable audit state. Reopen the workspace "
    "before editing it again.";

std::string revision_string(std::string_view bytes) {
    return "sha256:" + support::sha256_hex(bytes);
}

// Process-unique numbers for backend objects, never reused while the process runs.
std::uint64_t backend_identity(const std::shared_ptr<workspace::WorkspaceBackend>& backend) {
    struct Entry {
        std::weak_ptr<workspace::WorkspaceBackend> object;
        std::uint64_t identity = 0;
    };
    static std::mutex mutex;
    static std::unordered_map<const void*, Entry> identities;
    static std::uint64_t next = 0;
    std::lock_guard lock(mutex);
    auto& entry = identities[backend.get()];
    // A dead entry at the same address belongs to an earlier object.
    if (entry.identity == 0 || entry.object.expired() || entry.object.lock() != backend) {
        entry.object = backend;
        entry.identity = ++next;
    }
    return entry.identity;
}

struct LockTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<FairLock>> locks;
};
LockTable& lock_table() {
    static LockTable* table = new LockTable();
    return *table;
}

struct BlockedSet {
    std::mutex mutex;
    std::unordered_set<std::string> keys;
};
BlockedSet& blocked_set() {
    static BlockedSet* set = new BlockedSet();
    return *set;
}

struct AuditOutcome {
    bool ok = false;
    ToolCallResult error;
    workspace::MutationOutcome written;
    std::string mutation_id;
};

// Prepare, write, then commit or fail: the durable audit around one write.
template <class Write>
AuditOutcome execute_audited(const MutationRequest& request,
                             const WorkspaceMutationPreparation& preparation,
                             std::vector<StoredEvent>& session_events, Write write,
                             std::string_view commit_failure) {
    const auto& run = *request.run;
    AuditOutcome outcome;
    auto prepared =
        request.store->prepare_workspace_mutation(run.workspace_id, run.session_id, preparation);
    if (!prepared) {
        outcome.error = tools::tool_error(
            request.call, "mutationAuditFailed",
            "The durable mutation preparation could not be recorded; no file was changed.");
        return outcome;
    }
    session_events.push_back(std::move(*prepared));
    auto written = write();
    if (!written) {
        auto failed = request.store->fail_workspace_mutation(run.workspace_id, run.session_id,
                                                             preparation.mutation_id, false);
        if (!failed) {
            outcome.error =
                tools::tool_error(request.call, "mutationAuditFailed",
                                  "The failed mutation could not be durably reconciled.");
            return outcome;
        }
        session_events.push_back(std::move(*failed));
        outcome.error = tools::tool_workspace_error(request.call, written.error());
        return outcome;
    }
    auto committed = request.store->commit_workspace_mutation(
        run.workspace_id, run.session_id, preparation.mutation_id,
        store::WorkspaceMutationCommitSource::Normal);
    if (!committed) {
        mark_mutation_path_audit_blocked(request.key);
        outcome.error = tools::tool_error(request.call, "mutationAuditFailed", commit_failure);
        return outcome;
    }
    session_events.push_back(std::move(*committed));
    outcome.ok = true;
    outcome.written = std::move(*written);
    outcome.mutation_id = preparation.mutation_id;
    return outcome;
}

WorkspaceMutationPreparation new_preparation(const MutationRequest& request,
                                             WorkspaceMutationOperation operation,
                                             std::string path) {
    WorkspaceMutationPreparation preparation;
    preparation.mutation_id = support::uuid_v4();
    preparation.run_id = request.run->run_id;
    preparation.run_input_id = request.run->run_input_id;
    preparation.tool_call_id = request.call.call_id;
    preparation.operation = operation;
    preparation.path = std::move(path);
    return preparation;
}

nlohmann::json optional_value(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}
nlohmann::json optional_value(const std::optional<std::uint64_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The file read again under the lock, at the revision the model names, with the same-revision
// disk reads the run holds of it; or the tool error that ends the call.
struct EvidencedRead {
    workspace::MutationTextSnapshot snapshot;
    evidence::DiskReadCoverage coverage;
};

support::Expected<EvidencedRead, ToolCallResult> read_evidenced(
    const MutationRequest& request, workspace::WorkspaceMutationBackend& writer,
    const std::string& path, const std::string& expected_revision,
    std::string_view revision_mismatch, std::string_view evidence_missing) {
    const auto& call = request.call;
    auto snapshot = writer.read_text_for_mutation(path);
    if (!snapshot) return support::unexpected(tools::tool_workspace_error(call, snapshot.error()));
    if (snapshot->revision != expected_revision) {
        return support::unexpected(tools::tool_error(call, "revisionMismatch", revision_mismatch));
    }
    auto coverage = evidence::disk_read_coverage(*request.snapshot, request.run->workspace_id, path,
                                                 expected_revision, snapshot->text);
    if (!coverage) {
        return support::unexpected(
            tools::tool_error(call, "readEvidenceMissing", evidence_missing));
    }
    return EvidencedRead{std::move(*snapshot), std::move(*coverage)};
}

ToolCallResult replace_branch(const MutationRequest& request,
                              workspace::WorkspaceMutationBackend& writer,
                              ToolContextEffects& effects,
                              std::vector<StoredEvent>& session_events) {
    const auto& call = request.call;
    auto args = tool_args::parse_args<tool_args::ReplaceTextArgs>(call.arguments);
    if (!args) return tools::tool_error(call, "invalidArguments", args.error());
    auto read = read_evidenced(request, writer, args->path, args->expected_revision,
                               "The file changed after it was read. Read it again before editing.",
                               "The current disk revision does not have valid read evidence for "
                               "this edit.");
    if (!read) return std::move(read).error();
    const auto& snapshot = read->snapshot;
    const auto& coverage = read->coverage;
    const std::string& text = snapshot.text;
    std::vector<PlannedEdit> edits;
    for (std::size_t i = 0; i < args->replacements.size(); ++i) {
        auto& replacement = args->replacements[i];
        const auto found = resolve_replacement(text, replacement.old_text);
        if (found.resolution == Resolution::NotFound) {
            return tools::tool_error(
                call, "textNotFound",
                "A replacement oldText was not found in the original file snapshot.");
        }
        if (found.resolution == Resolution::NotUnique) {
            return tools::tool_error(
                call, "textNotUnique",
                "A replacement oldText occurs more than once in the original file snapshot.");
        }
        const std::size_t end = found.start + replacement.old_text.size();
        const bool covered = std::any_of(coverage.spans.begin(), coverage.spans.end(),
                                         [&](const evidence::ByteSpan& span) {
                                             return span.start <= found.start && span.end >= end;
                                         });
        if (!covered) {
            return tools::tool_error(
                call, "readEvidenceMissing",
                "Every replacement span must be covered by same-revision disk reads.");
        }
        edits.push_back(PlannedEdit{std::move(replacement.new_text), i, found.start, end});
    }
    std::stable_sort(edits.begin(), edits.end(), [](const PlannedEdit& a, const PlannedEdit& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.end != b.end) return a.end < b.end;
        return a.argument_index < b.argument_index;
    });
    if (replacement_spans_overlap(edits)) {
        return tools::tool_error(call, "replacementOverlap",
                                 "Replacement spans overlap in the original file snapshot.");
    }
    const std::uint64_t first_changed_line =
        edits.empty() ? 1 : line_number_at_offset(text, edits.front().start);
    std::string updated = text;
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
        updated.replace(it->start, it->end - it->start, it->new_text);
    }
    if (updated == text) {
        return tools::tool_error(call, "noContentChange",
                                 "The requested replacements do not change the file content.");
    }
    if (updated.size() > kResultTextLimit) {
        return tools::tool_error(call, "mutationLimitExceeded",
                                 "The resulting file exceeds the two MiB text mutation limit.");
    }
    auto preparation = new_preparation(request, WorkspaceMutationOperation::Update, args->path);
    preparation.before_revision = snapshot.revision;
    preparation.after_revision = revision_string(updated);
    preparation.before_byte_size = snapshot.size;
    preparation.after_byte_size = updated.size();
    auto audited = execute_audited(
        request, preparation, session_events,
        [&] { return writer.replace_text(args->path, args->expected_revision, updated); },
        "The file changed, but its durable commit receipt could not be recorded.");
    if (!audited.ok) return std::move(audited.error);
    effects.record_mutation(args->path, mutation_generated_bytes(call));
    const auto& written = audited.written;
    return tools::tool_success(call, {{"operation", "update"},
                                      {"path", args->path},
                                      {"beforeRevision", optional_value(written.before_revision)},
                                      {"afterRevision", optional_value(written.after_revision)},
                                      {"beforeBytes", optional_value(written.before_byte_size)},
                                      {"afterBytes", optional_value(written.after_byte_size)},
                                      {"mutationId", audited.mutation_id},
                                      {"replacementCount", args->replacements.size()},
                                      {"firstChangedLine", first_changed_line}});
}

ToolCallResult create_branch(const MutationRequest& request,
                             workspace::WorkspaceMutationBackend& writer,
                             ToolContextEffects& effects,
                             std::vector<StoredEvent>& session_events) {
    const auto& call = request.call;
    auto args = tool_args::parse_args<tool_args::CreateFileArgs>(call.arguments);
    if (!args) return tools::tool_error(call, "invalidArguments", args.error());
    auto existing = writer.read_text_for_mutation(args->path);
    if (existing) {
        return tools::tool_error(call, "targetAlreadyExists",
                                 "The requested create target already exists.");
    }
    if (existing.error().kind != WorkspaceError::Kind::NotFound) {
        return tools::tool_workspace_error(call, existing.error());
    }
    auto preparation = new_preparation(request, WorkspaceMutationOperation::Create, args->path);
    preparation.after_revision = revision_string(args->content);
    preparation.after_byte_size = args->content.size();
    auto audited = execute_audited(
        request, preparation, session_events,
        [&] { return writer.create_text(args->path, args->content); },
        "The file was created, but its durable commit receipt could not be recorded.");
    if (!audited.ok) return std::move(audited.error);
    effects.record_mutation(args->path, args->content.size());
    const auto& written = audited.written;
    return tools::tool_success(call, {{"operation", "create"},
                                      {"path", args->path},
                                      {"afterRevision", optional_value(written.after_revision)},
                                      {"afterBytes", optional_value(written.after_byte_size)},
                                      {"mutationId", audited.mutation_id}});
}

ToolCallResult delete_branch(const MutationRequest& request,
                             workspace::WorkspaceMutationBackend& writer,
                             ToolContextEffects& effects,
                             std::vector<StoredEvent>& session_events) {
    const auto& call = request.call;
    auto args = tool_args::parse_args<tool_args::DeleteFileArgs>(call.arguments);
    if (!args) return tools::tool_error(call, "invalidArguments", args.error());
    auto read = read_evidenced(request, writer, args->path, args->expected_revision,
                               "The file changed after it was read. Read it again before deleting.",
                               "The current disk revision does not have valid read evidence for "
                               "deletion.");
    if (!read) return std::move(read).error();
    const auto& snapshot = read->snapshot;
    const auto& coverage = read->coverage;
    const auto& text = snapshot.text;
    const bool whole = text.empty()
                           ? coverage.whole_file
                           : std::any_of(coverage.spans.begin(), coverage.spans.end(),
                                         [&](const evidence::ByteSpan& span) {
                                             return span.start == 0 && span.end >= text.size();
                                         });
    if (!whole) {
        return tools::tool_error(call, "readEvidenceMissing",
                                 "Deleting a file requires gap-free same-revision disk read "
                                 "coverage of the whole file.");
    }
    auto preparation = new_preparation(request, WorkspaceMutationOperation::Delete, args->path);
    preparation.before_revision = snapshot.revision;
    preparation.before_byte_size = snapshot.size;
    auto audited = execute_audited(
        request, preparation, session_events,
        [&] { return writer.delete_text(args->path, args->expected_revision); },
        "The file was deleted, but its durable commit receipt could not be recorded.");
    if (!audited.ok) return std::move(audited.error);
    effects.record_mutation(args->path, 0);
    const auto& written = audited.written;
    return tools::tool_success(call, {{"operation", "delete"},
                                      {"path", args->path},
                                      {"beforeRevision", optional_value(written.before_revision)},
                                      {"beforeBytes", optional_value(written.before_byte_size)},
                                      {"mutationId", audited.mutation_id}});
}

}  // namespace

std::optional<std::string> validate_workspace_mutation_call(const models::AgentToolCall& call) {
    // parse_args's message is already "Invalid arguments: " + the reader's text + ".".
    const auto reading_failure = [](const std::string& error) { return error; };
    if (call.name == tool_catalog::tool_name(tool_ids::kWorkspaceReplaceText)) {
        auto args = tool_args::parse_args<tool_args::ReplaceTextArgs>(call.arguments);
        if (!args) return reading_failure(args.error());
    } else if (call.name == tool_catalog::tool_name(tool_ids::kWorkspaceCreateFile)) {
        auto args = tool_args::parse_args<tool_args::CreateFileArgs>(call.arguments);
        if (!args) return reading_failure(args.error());
        if (args->content.size() > kCreateContentLimit) {
            return std::string("content exceeds the one MiB UTF-8 byte limit.");
        }
    } else if (call.name == tool_catalog::tool_name(tool_ids::kWorkspaceDeleteFile)) {
        auto args = tool_args::parse_args<tool_args::DeleteFileArgs>(call.arguments);
        if (!args) return reading_failure(args.error());
    }
    return std::nullopt;
}

std::uint64_t mutation_generated_bytes(const models::AgentToolCall& call) {
    const auto& args = call.arguments;
    if (!args.is_object()) return 0;
    if (call.name == tool_catalog::tool_name(tool_ids::kWorkspaceCreateFile)) {
        const auto content = args.find("content");
        return content != args.end() && content->is_string()
                   ? content->get_ref<const std::string&>().size()
                   : 0;
    }
    if (call.name == tool_catalog::tool_name(tool_ids::kWorkspaceReplaceText)) {
        const auto replacements = args.find("replacements");
        if (replacements == args.end() || !replacements->is_array()) return 0;
        std::uint64_t total = 0;
        for (const auto& element : *replacements) {
            if (!element.is_object()) continue;
            const auto text = element.find("newText");
            if (text != element.end() && text->is_string()) {
                total = saturating_add(total, text->get_ref<const std::string&>().size());
            }
        }
        return total;
    }
    return 0;
}

std::string mutation_path_key(const std::shared_ptr<workspace::WorkspaceBackend>& backend,
                              std::string_view path) {
    std::string key = std::to_string(backend_identity(backend));
    key += ':';
    key += backend->workspace_id();
    key += ':';
    key += path;
    return key;
}

std::shared_ptr<FairLock> mutation_path_lock(const std::string& key) {
    auto& table = lock_table();
    std::lock_guard lock(table.mutex);
    auto& entry = table.locks[key];
    if (auto alive = entry.lock()) return alive;
    auto created = std::make_shared<FairLock>();
    entry = created;
    return created;
}

bool mutation_path_is_audit_blocked(const std::string& key) {
    auto& set = blocked_set();
    std::lock_guard lock(set.mutex);
    return set.keys.contains(key);
}

void mark_mutation_path_audit_blocked(const std::string& key) {
    auto& set = blocked_set();
    std::lock_guard lock(set.mutex);
    set.keys.insert(key);
}

std::uint64_t line_number_at_offset(std::string_view text, std::size_t offset) {
    const auto prefix = text.substr(0, std::min(offset, text.size()));
    return 1 + static_cast<std::uint64_t>(std::count(prefix.begin(), prefix.end(), '\n'));
}

bool replacement_spans_overlap(const std::vector<PlannedEdit>& edits) {
    for (std::size_t i = 1; i < edits.size(); ++i) {
        if (edits[i].start < edits[i - 1].end) return true;
    }
    return false;
}

ResolvedText resolve_replacement(std::string_view text, std::string_view old_text) {
    const std::size_t begin = text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    ResolvedText out;
    if (old_text.empty()) {
        // An empty oldText matches at every boundary: never unique unless the text is empty.
        out.resolution = text.size() > begin ? Resolution::NotUnique : Resolution::Unique;
        out.start = begin;
        return out;
    }
    // Candidates come from a substring search; only those at character boundaries count. A
    // continuation byte (10xxxxxx) never starts a character of valid UTF-8.
    std::size_t from = begin;
    while (from < text.size()) {
        // memmem is linear in the text (two-way search), where a naive scan is quadratic on
        // near-matches of a long oldText.
        const void* hit =
            memmem(text.data() + from, text.size() - from, old_text.data(), old_text.size());
        if (hit == nullptr) break;
        const std::size_t at = static_cast<const char*>(hit) - text.data();
        const auto byte = static_cast<unsigned char>(text[at]);
        if ((byte & 0xC0) != 0x80) {
            if (out.resolution == Resolution::Unique) {
                out.resolution = Resolution::NotUnique;
                return out;
            }
            out.resolution = Resolution::Unique;
            out.start = at;
        }
        from = at + 1;
    }
    return out;
}

ToolCallResult execute_workspace_mutation_locked(const MutationRequest& request,
                                                 ToolContextEffects& effects,
                                                 std::vector<StoredEvent>& session_events) {
    auto writer = request.backend->as_mutation_backend();
    const auto& call = request.call;
    if (!writer) {
        return tools::tool_error(
            call, "workspaceMutationUnavailable",
            "This workspace backend does not provide the controlled text mutation capability.");
    }
    if (call.name == tool_catalog::tool_name(tool_ids::kWorkspaceReplaceText)) {
        return replace_branch(request, *writer, effects, session_events);
    }
    if (call.name == tool_catalog::tool_name(tool_ids::kWorkspaceCreateFile)) {
        return create_branch(request, *writer, effects, session_events);
    }
    return delete_branch(request, *writer, effects, session_events);
}

ToolCallOutcome run_mutation_blocking(const MutationRequest& request, FairLock::Guard guard) {
    ToolCallOutcome outcome;
    if (mutation_path_is_audit_blocked(request.key)) {
        outcome.result = tools::tool_error(request.call, "mutationAuditFailed", kAuditBlocked);
    } else {
        outcome.result =
            execute_workspace_mutation_locked(request, outcome.effects, outcome.session_events);
    }
    guard.release();
    return outcome;
}

}  // namespace kesto::core::mutation
