#include "kesto-core/tools/read_tools.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "kesto-core/tools/abandonable.h"
#include "kesto-core/tools/git_tools.h"
#include "kesto-core/tools/tool_args.h"
#include "kesto-support/task.h"

namespace kesto::core::read {

namespace {

using nlohmann::json;

constexpr std::uint64_t kMaxLine = std::numeric_limits<std::uint32_t>::max();

json item_error(std::string_view path, std::string_view code, std::string_view message) {
    return {{"path", path}, {"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

TextRange text_range(const protocol::SourceRange& range) {
    return {range.start.line, range.start.character, range.end.line, range.end.character};
}

struct ResolvedRevision {
    std::string revision;
    std::string code;
    std::string message;
    bool ok = false;
};

}  // namespace

ReadSourceKind source_kind(workspace::ReadSource source) noexcept {
    switch (source) {
        case workspace::ReadSource::Overlay:
            return ReadSourceKind::BufferOverlay;
        case workspace::ReadSource::GitTree:
            return ReadSourceKind::GitTree;
        case workspace::ReadSource::Disk:
            return ReadSourceKind::Disk;
    }
    return ReadSourceKind::Disk;
}

DocumentRead document_read(const workspace::ReadResult& document) {
    DocumentRead out;
    out.path = document.path;
    out.text = document.content;
    out.revision_kind = document.revision.kind;
    out.revision_value = document.revision.value;
    out.range = text_range(document.range);
    out.truncated = document.truncated;
    out.source = source_kind(document.source);
    return out;
}

namespace {

struct DocumentFields {
    std::string_view path;
    std::uint32_t start_line;
    std::uint32_t end_line;
    std::uint32_t end_character;
    ReadSourceKind source;
    std::string_view revision_kind;
    const json& revision_value;
    std::string_view content;
    bool truncated;
};

json document_fields_value(const DocumentFields& document, std::string_view limit_reason) {
    json value = {
        {"path", document.path},
        {"range",
         tools::line_range_value(document.start_line, document.end_line, document.end_character)},
        {"source", read_source_text(document.source)},
        {"revision", {{"kind", document.revision_kind}, {"value", document.revision_value}}},
        {"content", document.content},
        {"bytes", document.content.size()},
        {"truncated", document.truncated},
        {"limitReason", nullptr},
        {"nextLine", nullptr}};
    if (document.truncated) {
        value["limitReason"] = limit_reason;
        value["nextLine"] = std::min<std::uint64_t>(std::uint64_t{document.end_line} + 1, kMaxLine);
    }
    return value;
}

}  // namespace

json document_value(const workspace::ReadResult& document, std::string_view limit_reason) {
    const auto& range = document.range;
    return document_fields_value(
        {document.path, range.start.line, range.end.line, range.end.character,
         source_kind(document.source), document.revision.kind, document.revision.value,
         document.content, document.truncated},
        limit_reason);
}

json document_value(const DocumentRead& document, std::string_view limit_reason) {
    const auto& range = document.range;
    return document_fields_value(
        {document.path, range.start_line, range.end_line, range.end_character, document.source,
         document.revision_kind, document.revision_value, document.text, document.truncated},
        limit_reason);
}

CoreResult<BatchReadOutcome> execute_batch_read(
    const models::AgentToolCall& call, const std::shared_ptr<workspace::WorkspaceBackend>& backend,
    const ToolContextSnapshot& snapshot, const support::CancellationToken& token,
    bool offload_blocking) {
    BatchReadOutcome outcome;
    auto args = tool_args::parse_args<tool_args::WorkspaceReadArgs>(call.arguments);
    if (!args) {
        outcome.result = tools::tool_error(call, "invalidArguments", args.error());
        return outcome;
    }
    auto& effects = outcome.effects;
    effects.totals.read_calls = saturating_add(effects.totals.read_calls, 1);
    std::uint64_t remaining = kBatchReadBudget;
    std::map<std::string, ResolvedRevision> resolutions;
    json items = json::array();

    for (std::size_t index = 0; index < args->items.size(); ++index) {
        const auto& item = args->items[index];
        if (token.is_cancelled()) return support::unexpected(run_cancelled_error());
        const auto finish = [&](json value) {
            value["index"] = index;
            if (item.revision) value["requestedRevision"] = *item.revision;
            items.push_back(std::move(value));
        };
        std::optional<workspace::LineRange> range;
        if (item.start_line || item.end_line) {
            const std::uint64_t start = item.start_line.value_or(1);
            const std::uint64_t end =
                item.end_line ? *item.end_line : std::numeric_limits<std::uint64_t>::max();
            if (end < start) {
                finish(item_error(item.path, "invalidArguments",
                                  "endLine must not precede startLine."));
                continue;
            }
            range = workspace::LineRange{start == 0 ? 0 : start - 1, end};
        }
        if (remaining == 0) {
            finish(item_error(item.path, "limitExceeded",
                              "The batch read reached its total content limit."));
            continue;
        }
        const std::uint64_t wanted = item.max_bytes ? *item.max_bytes : kItemReadDefault;
        const std::uint64_t cap = std::min(wanted, remaining);
        const bool capped_by_budget = remaining < wanted;

        workspace::WorkspaceResult<workspace::ReadResult> read =
            support::unexpected(workspace::WorkspaceError{});
        if (!item.revision) {
            if (offload_blocking) {
                auto task = support::spawn_with_result(
                    "workspace-read",
                    [backend, path = item.path, range, cap](const support::CancellationToken&) {
                        return backend->read(path, range, cap);
                    });
                auto done = task.wait();
                if (!done) {
                    CoreError error;
                    error.kind = CoreError::Kind::HostService;
                    error.reason = "workspace read failed: " + done.error().message;
                    return support::unexpected(std::move(error));
                }
                read = std::move(*done);
            } else {
                read = backend->read(item.path, range, cap);
            }
        } else {
            std::string revision = *item.revision;
            if (revision != workspace::kWorktreeRevision) {
                auto cached = resolutions.find(revision);
                if (cached == resolutions.end()) {
                    auto resolved = race_cancellation(
                        [backend, revision] { return backend->git_resolve_revision(revision); },
                        token);
                    if (!resolved) return support::unexpected(run_cancelled_error());
                    ResolvedRevision entry;
                    if (*resolved) {
                        entry.ok = true;
                        entry.revision = std::move(**resolved);
                    } else {
                        const auto text = tools::workspace_error_text(resolved->error().kind);
                        entry.code = text.code;
                        entry.message = text.message;
                    }
                    cached = resolutions.emplace(revision, std::move(entry)).first;
                }
                if (!cached->second.ok) {
                    finish(item_error(item.path, cached->second.code, cached->second.message));
                    continue;
                }
                revision = cached->second.revision;
            }
            auto git =
                race_cancellation([backend, range, revision, path = item.path,
                                   cap] { return backend->git_read(range, revision, path, cap); },
                                  token);
            if (!git) return support::unexpected(run_cancelled_error());
            read = std::move(*git);
        }
        if (!read) {
            const auto text = tools::workspace_error_text(read.error().kind);
            finish(item_error(item.path, text.code, text.message));
            continue;
        }
        const auto bytes = read->content.size();
        remaining -= std::min<std::uint64_t>(remaining, bytes);
        effects.totals.text_bytes = saturating_add(effects.totals.text_bytes, bytes);
        if (!item.revision) {
            const json revision = read->revision.to_json_value();
            if (!snapshot.path_revision_matches(item.path, revision)) {
                effects.record_scope_touch(item.path, false);
                finish(item_error(item.path, "staleContext",
                                  "The referenced editor snapshot changed during the read; ask "
                                  "the user to add the context again."));
                continue;
            }
        }
        // The whole document: nothing cut and no line range narrower than the file.
        const bool complete = !read->truncated && (!range || (range->start == 0 && !item.end_line));
        effects.record_document(document_read(*read), complete, false, std::nullopt);
        effects.record_scope_touch(item.path, complete);
        json value = document_value(*read, capped_by_budget ? "batchBytes" : "maxBytes");
        value["ok"] = true;
        finish(std::move(value));
    }
    outcome.result = tools::tool_success(call, {{"items", std::move(items)},
                                                {"bytes", kBatchReadBudget - remaining},
                                                {"limit", kBatchReadBudget}});
    return outcome;
}

}  // namespace kesto::core::read
