#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-core/tools/tool_result.h"

namespace kesto::core {
namespace {

using nlohmann::json;
using ResultKind = workspace::WorkspaceError::Kind;

const models::AgentToolCall kCall{"call-1", "not_a_tool", json::object()};

TEST(ToolResult, EnvelopesCopyTheCallAndKeepTheirShape) {
    EXPECT_EQ(tools::tool_success(kCall, nullptr),
              (ToolCallResult{"call-1", "not_a_tool", json::parse(R"({"ok":true,"value":null})")}));
    EXPECT_EQ(tools::tool_error(kCall, "unsupportedTool", "The requested tool is not available.")
                  .value.dump(),
              R"({"error":{"code":"unsupportedTool","message":"The requested tool is not )"
              R"(available."},"ok":false})");
}

TEST(ToolResult, WorkspaceErrorsMapByKindAlone) {
    struct Case {
        ResultKind kind;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {ResultKind::RootUnavailable, "unavailable", "The workspace resource is unavailable."},
        {ResultKind::InvalidPath, "invalidPath", "The requested path is not valid."},
        {ResultKind::PathEscapesRoot, "invalidPath", "The requested path is not valid."},
        {ResultKind::NotFound, "notFound", "The requested path was not found."},
        {ResultKind::UnsupportedContent, "unsupportedContent",
         "The requested content cannot be read as text."},
        {ResultKind::DirtyOverlay, "dirtyOverlayConflict",
         "Save or discard the unsaved editor changes, then start a newly authorized run."},
        {ResultKind::RevisionChanged, "revisionMismatch",
         "The file changed after it was read. Read it again before editing."},
        {ResultKind::TargetExists, "targetAlreadyExists",
         "The requested create target already exists."},
        {ResultKind::TargetNotRegularFile, "targetNotRegularFile",
         "The mutation target must be a regular text file."},
        {ResultKind::SensitivePathNotWritable, "sensitivePathDenied",
         "The requested sensitive path cannot be modified."},
        {ResultKind::ReadLimitExceeded, "limitExceeded",
         "The requested content exceeds the read limit."},
        {ResultKind::OverlayGenerationMismatch, "staleOverlay",
         "The editor snapshot changed during the request."},
        {ResultKind::InvalidOverlayUpdate, "invalidOverlay", "The editor snapshot is invalid."},
        {ResultKind::InvalidSearch, "invalidSearch", "The search request is not valid."},
        {ResultKind::Cancelled, "cancelled", "The workspace request was cancelled."},
        {ResultKind::Semantic, "semanticUnavailable",
         "Semantic navigation is unavailable; use workspace search and read instead."},
        {ResultKind::GitUnavailable, "gitUnavailable",
         "This workspace is not a supported Git repository."},
        {ResultKind::InvalidGitRevision, "invalidRevision",
         "The requested Git revision is not allowed."},
        {ResultKind::GitCommandRejected, "gitCommandRejected",
         "The requested Git command or option is not allowed by the read-only policy."},
        {ResultKind::GitObjectNotFound, "gitObjectNotFound",
         "The requested path or revision was not found in Git."},
        {ResultKind::GitTimeout, "gitTimedOut", "The read-only Git query timed out."},
        {ResultKind::GitOutputLimit, "limitExceeded",
         "The read-only Git query exceeded its output limit."},
        {ResultKind::Io, "unavailable", "The workspace resource is unavailable."},
    };
    for (const auto& c : cases) {
        workspace::WorkspaceError error;
        error.kind = c.kind;
        error.current_generation = 7;  // detail the model never sees
        auto result = tools::tool_workspace_error(kCall, error);
        EXPECT_EQ(result.value,
                  json({{"error", {{"code", c.code}, {"message", c.message}}}, {"ok", false}}))
            << c.code;
    }
}

TEST(ToolResult, AdjustmentsAttachOnlyWhenThereAreAnyAndTheEnvelopeIsAnObject) {
    const std::vector<json> adjustments = {
        {{"applied", 200}, {"parameter", "limit"}, {"requested", 500}}};
    auto result = tools::tool_success(kCall, json::array());
    tools::attach_argument_adjustments(result, {});
    EXPECT_FALSE(result.value.contains("argumentAdjustments"));
    tools::attach_argument_adjustments(result, adjustments);
    EXPECT_EQ(result.value["argumentAdjustments"], json(adjustments));
    ToolCallResult odd{"c", "n", "text"};
    tools::attach_argument_adjustments(odd, adjustments);
    EXPECT_EQ(odd.value, "text");
}

contract::KAPRange range(std::uint64_t sl, std::uint64_t sc, std::uint64_t el, std::uint64_t ec) {
    contract::KAPRange r;
    r.start.line = sl;
    r.start.character = sc;
    r.end.line = el;
    r.end.character = ec;
    return r;
}

TEST(ToolResult, LocationsAreOneBasedInclusiveLineRanges) {
    struct Case {
        contract::KAPRange range;
        std::uint64_t start, end;
    };
    const Case cases[] = {
        {range(3, 4, 5, 0), 4, 5},
        {range(3, 0, 4, 0), 4, 4},
        {range(3, 4, 3, 10), 4, 4},
        {range(7, 0, 7, 0), 8, 8},
        {range(5, 2, 3, 1), 6, 6},
        {range(4294967295, 0, 4294967295, 3), 4294967295, 4294967295},
        {range(4294967294, 0, 4294967295, 0), 4294967295, 4294967295},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(semantic::location_entry("src/a.rs", c.range),
                  json({{"endLine", c.end}, {"path", "src/a.rs"}, {"startLine", c.start}}))
            << c.start;
    }
    EXPECT_EQ(read::context_line_entry({4294967295u, "x", true}),
              json({{"line", 4294967295u}, {"text", "x"}, {"truncated", true}}));
}

TEST(ToolResult, CallHierarchyEntriesPlaceTheirCallSites) {
    protocol::SemanticCall call;
    call.symbol.name = "helper";
    call.symbol.kind = "function";
    call.symbol.location.path = "src/other.rs";
    call.symbol.location.range = range(9, 0, 12, 1);
    call.call_sites = {range(1, 2, 1, 8), range(20, 0, 21, 0)};
    json incoming = semantic::incoming_call_entry(call);
    json outgoing = semantic::outgoing_call_entry(call, "src/main.rs");
    json symbol = {{"detail", nullptr}, {"endLine", 13},          {"kind", "function"},
                   {"name", "helper"},  {"path", "src/other.rs"}, {"startLine", 10}};
    EXPECT_EQ(incoming["symbol"], symbol);
    EXPECT_EQ(outgoing["symbol"], symbol);
    EXPECT_EQ(incoming["callSites"],
              json::parse(R"([{"endLine":2,"path":"src/other.rs","startLine":2},
                              {"endLine":21,"path":"src/other.rs","startLine":21}])"));
    EXPECT_EQ(outgoing["callSites"][0]["path"], "src/main.rs");
}

TEST(ToolResult, SearchMatchEntry) {
    read::SearchMatch match;
    match.path = "a.rs";
    match.range = {{2, 0}, {2, 3}};
    match.line_text = "abc";
    match.source = "disk";
    match.revision = {{"kind", "contentHash"}, {"value", "sha256:x"}};
    json entry = read::search_match_entry(match);
    EXPECT_EQ(entry, json::parse(R"({"afterContext":[],"beforeContext":[],"lineText":"abc",
        "lineTextTruncated":false,"path":"a.rs","range":{"endLine":3,"startLine":3},
        "revision":{"kind":"contentHash","value":"sha256:x"},"source":"disk"})"));
    match.before_context = {{1, "before", false}};
    EXPECT_EQ(read::search_match_entry(match)["beforeContext"],
              json::parse(R"([{"line":2,"text":"before","truncated":false}])"));
}

TEST(ToolResult, TranscriptAndCompactionHelpers) {
    const std::vector<models::AgentToolCall> calls = {
        {"a", "workspace_git", json::object({{"arguments", {"log"}}})},
        {"b", "workspace_git_comparison_diff", "text"},
        {"c", "workspace_git_comparison_overview", json::array()},
        {"d", "x", nullptr},
        {"e", "y", json::object()},
    };
    std::set<std::string> ids = {"z"};
    runtime::comparison_tool_call_ids(calls, ids);
    EXPECT_EQ(ids, (std::set<std::string>{"b", "c", "z"}));

    auto copies = compaction::tool_calls_with_object_arguments(calls);
    ASSERT_EQ(copies.size(), calls.size());
    EXPECT_EQ(copies[0], calls[0]);
    for (std::size_t i = 1; i < copies.size(); ++i) {
        EXPECT_EQ(copies[i].arguments, json::object()) << i;
        EXPECT_EQ(copies[i].call_id, calls[i].call_id);
    }

    auto results = transcript::invalid_final_result_results(calls, "bad final result");
    ASSERT_EQ(results.size(), calls.size());
    EXPECT_EQ(results[3],
              (ToolCallResult{"d", "x", json::parse(R"({"error":{"code":"invalidFinalResult",
                                              "message":"bad final result"},"ok":false})")}));
}

}  // namespace
}  // namespace kesto::core
