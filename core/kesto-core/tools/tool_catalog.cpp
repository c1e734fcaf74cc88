#include "kesto-core/tools/tool_catalog.h"

#include <algorithm>
#include <array>
#include <string>

#include "kesto-core/tools/args_schema.h"

namespace kesto::core::tool_catalog {

using nlohmann::json;

namespace {

// The content-search engine and its regular-expression dialect, as the search tool names them.
#define KESTO_SEARCH_ENGINE "KestoSearch"
#define KESTO_REGEX_DIALECT "RE2"

struct Entry {
    std::string_view name;
    ToolPolicy policy;
    std::string_view description;
};

constexpr std::array<Entry, kToolCount> kCatalog = {{
    {"delegate_investigation",
     {1, 0, 0, 1, 0},
     "Run one read-only child investigation under the system delegation policy. Supply a "
     "complete, independent question and useful workspace-relative starting paths. The parent "
     "waits for the entire batch; do not mix delegation with workspace mutation."},
    {"update_plan",
     {0, 0, 0, 1, 1},
     "Create or replace the complete current 3-6 item plan for a complex task while substantive "
     "work remains. When ready to deliver the complete answer, return it directly instead of "
     "making a plan-only completion call. Always send the full list. One call may update the "
     "status of multiple items at once, including completing several items and selecting the next "
     "single inProgress item. This coordination tool never reads or writes the workspace, does "
     "not create code evidence, and returns the normalized latest plan list."},
    {"load_skill",
     {1, 0, 0, 1, 2},
     "Load a catalog skill's SKILL.md when resourceId is omitted, or one allowlisted reference of "
     "an already loaded skill when resourceId is present as a Core-owned instruction appended "
     "after this tool batch for the next model turn. Copy resourceId from the loaded SKILL.md and "
     "load only references whose conditions apply. At most twelve references per run. This "
     "run-local operation never changes tools, permissions, evidence, budgets, or completion "
     "gates. The result contains metadata, not the body; repeat loads are idempotent."},
    {"workspace_list",
     {0, 0, 1, 0, 3},
     "List a stable, bounded page of one directory inside the granted workspace. The result "
     "reports truncation; a truncated page is not a complete directory inventory."},
    {"workspace_file_search",
     {0, 0, 1, 0, 4},
     "Find workspace files by fuzzy file-name or relative-path query without reading file "
     "content. Use this when a likely file or path name is known but its location is not."},
    {"workspace_read_context",
     {0, 0, 0, 0, 5},
     "Read the file or exact selection identified by one unloaded starting-context reference. "
     "Copy referenceId exactly from the bracketed ID in Starting context references; never pass "
     "the kind or path label. Exact selections retain the 128 KiB default; files use an 8 KiB "
     "locator preview by default. If a file preview is truncated and misses a named symbol, use "
     "workspace_search scoped to that file and workspace_read the matching range. Directory and "
     "workspace references must be explored with list/search/read."},
    {"workspace_read",
     {0, 0, 1, 0, 6},
     "Read 1-8 source windows in one call, at most 128 KiB per item and 512 KiB total; put every "
     "window you already know you need, including before/after revisions, in one call. Omit "
     "revision for current overlay-first workspace text. Use revision WORKTREE for current disk "
     "content (bypassing unsaved editor overlays), or a local commit-ish for immutable history, "
     "resolved once per distinct ref per call. startLine/endLine are 1-based inclusive. Each item "
     "succeeds or fails independently and reports its path, source, revision and actual line "
     "range; successful items are code evidence for that source and revision."},
    {"workspace_search",
     {0, 0, 1, 0, 7},
     "Search overlay-first code using Kesto's embedded " KESTO_SEARCH_ENGINE
     " engine. Supports literal or " KESTO_REGEX_DIALECT
     "-regex matching (combine independent terms in one regex as a|b), smart case, whole-word "
     "matching, include/exclude globs, and bounded context lines. Results are grouped by file "
     "in " KESTO_SEARCH_ENGINE
     " style: `N:` marks a match line, `N-` a context line and `--` separates non-adjacent "
     "windows. Line numbers are 1-based locators; pass a match range directly to workspace_read "
     "before referencing code in the final answer."},
    {"workspace_symbols",
     {1, 0, 1, 0, 8},
     "Find declarations by name across one Rust or Swift project with the language server's "
     "project symbol search, without knowing their file. path is any workspace file in that "
     "project and only selects the server and project. Results are 1-based line locators, never "
     "source evidence; read relevant ranges before relying on them. Missing, loading or "
     "unsupported language service is explicit; then use workspace_search. Fixed Git comparisons "
     "cannot use this tool."},
    {"workspace_symbol_locations",
     {0, 0, 1, 0, 9},
     "Locate definitions, references, or implementations (selected by kind) of a symbol in a "
     "known language-server-supported file. Supply line and character together when the exact "
     "position is known; both are 1-based and character counts UTF-16 code units. Otherwise "
     "lineHint selects the nearest whole-word symbol occurrence. Results are 1-based line "
     "locators only and must be read before use as evidence. If no language server is available, "
     "the result is explicitly marked as a text-search fallback."},
    {"workspace_call_hierarchy",
     {0, 0, 1, 0, 10},
     "Request bounded incoming and outgoing call hierarchy for a symbol in a known "
     "language-server-supported file. Supply exact 1-based line and UTF-16 character together "
     "when available; otherwise lineHint is a whole-word fallback locator. The hierarchy is a "
     "navigation aid only; read every definition and call site used in the answer. Unsupported "
     "directions and text fallback are explicit."},
    {"workspace_outline",
     {1, 0, 1, 0, 11},
     "Locate declarations in a Rust or Swift workspace file using its language server. Use only "
     "when file structure is unknown; then read relevant ranges. Output is a revision-bound "
     "locator, never source evidence. Missing or loading language service is explicit. Fixed Git "
     "comparisons cannot use this tool."},
    {"workspace_stat",
     {0, 0, 1, 0, 12},
     "Inspect bounded metadata for one path inside the granted workspace."},
    {"date",
     {0, 0, 1, 0, 13},
     "Return the current local date/time, UTC date/time, UTC offset, and local time-zone "
     "abbreviation. The run instructions already state today's local date; use this for the "
     "exact current time."},
    {"workspace_git",
     {0, 0, 1, 0, 14},
     "Run one bounded read-only /usr/bin/git query in the granted workspace repository. Pass "
     "arguments after the git executable, for example [\"status\",\"--short\"] or "
     "[\"log\",\"--merges\",\"--since=2026-08-14T00:00:00+08:00\",\"--pretty=format:%H%x09%P%x09%"
     "cI%x09%s\",\"HEAD\"]. Allowed subcommands: status, log, show, diff, diff-tree, rev-list, "
     "merge-base, ls-tree, ls-files, grep, blame, for-each-ref, name-rev, describe, shortlog, and "
     "the list/show modes of branch, tag, stash, reflog and worktree; there is no rev-parse, so "
     "use [\"log\",\"-1\",\"--format=%H\",\"<rev>\"] for a commit ID. The runtime requires full "
     "option names, and rejects mutation, config override, external execution, repository "
     "redirection, paths outside the workspace, sensitive paths, unsafe file input/output, "
     "submodule recursion, and network-capable operations. stdout is a locator, not code "
     "evidence; read supporting code with workspace_read and the matching revision."},
    {"workspace_git_comparison_overview",
     {0, 0, 1, 0, 15},
     "Inspect the run's fixed Git comparison in its authoritative base-to-head direction. Use "
     "summary for a compact size estimate or changedFiles for name/status discovery. The runtime "
     "supplies immutable Base and Head; this tool accepts no revision or path. stdout is a "
     "locator, not code evidence."},
    {"workspace_git_comparison_diff",
     {0, 0, 1, 0, 16},
     "Read the full or one-path patch for the run's fixed Git comparison in its authoritative "
     "base-to-head direction. The runtime supplies immutable Base and Head; omit path for the "
     "full patch or pass one exact workspace-relative path. This tool accepts no revision. stdout "
     "is a locator, not code evidence; read supporting code with workspace_read at the Base or "
     "Head revision."},
    {"submit_context_checkpoint",
     {0, 0, 0, 1, 17},
     "Submit a source-grounded semantic context draft only while Kesto explicitly activates "
     "checkpoint mode. This tool never reads or writes the workspace."},
    {"workspace_replace_text",
     {1, 1, 0, 2, 18},
     "Atomically apply 1-16 exact, unique, non-overlapping text replacements to one existing "
     "UTF-8 file. Every oldText is matched against the same original disk snapshot. Read each "
     "target span first and pass its full current sha256 content revision. This tool never "
     "performs fuzzy matching or whole-file overwrite."},
    {"workspace_create_file",
     {1, 1, 0, 2, 19},
     "Create one new UTF-8 text file in an existing workspace directory. The operation is "
     "exclusive and never overwrites an existing path or creates parent directories."},
    {"workspace_delete_file",
     {1, 1, 0, 2, 20},
     "Delete one existing UTF-8 regular file after verifying its full current disk sha256 "
     "revision and complete current-run read coverage. The operation is not automatically "
     "recoverable."},
}};

#undef KESTO_SEARCH_ENGINE
#undef KESTO_REGEX_DIALECT

json string_schema(std::uint64_t min_length, std::uint64_t max_length) {
    return {{"maxLength", max_length}, {"minLength", min_length}, {"type", "string"}};
}

json closed_object(json properties, json required) {
    return {{"additionalProperties", false},
            {"properties", std::move(properties)},
            {"required", std::move(required)},
            {"type", "object"}};
}

json item_list(json item, std::uint64_t max_items) {
    return {{"items", std::move(item)}, {"maxItems", max_items}, {"type", "array"}};
}

}  // namespace

std::string_view tool_name(ToolId id) {
    return kCatalog.at(id).name;
}

std::string_view tool_description(ToolId id) {
    return kCatalog.at(id).description;
}

const ToolPolicy& policy_of(ToolId id) {
    return kCatalog.at(id).policy;
}

std::optional<ToolPolicy> tool_policy(std::string_view name) {
    for (const auto& entry : kCatalog) {
        if (entry.name == name) return entry.policy;
    }
    return std::nullopt;
}

json tool_definition(ToolId id) {
    return {{"function",
             {{"description", std::string(tool_description(id))},
              {"name", std::string(tool_name(id))},
              {"parameters", tool_args::parameters_schema(id)}}},
            {"type", "function"}};
}

json checkpoint_parameters_schema() {
    json source_ids = {
        {"items", string_schema(1, 128)}, {"maxItems", 8}, {"minItems", 1}, {"type", "array"}};
    auto item = [&](std::uint64_t text_limit, const char* extra_name, json extra) {
        json properties = {{"sourceMessageIds", source_ids},
                           {"text", string_schema(1, text_limit)}};
        json required = json::array({"text"});
        if (extra_name != nullptr) {
            properties[extra_name] = std::move(extra);
            required.push_back(extra_name);
        }
        required.push_back("sourceMessageIds");
        return closed_object(std::move(properties), std::move(required));
    };
    json source = item(1024, nullptr, nullptr);
    json objective = item(2048, nullptr, nullptr);
    json decision =
        item(1024, "status", {{"enum", {"active", "superseded", "resolved"}}, {"type", "string"}});
    json rejected = item(1024, "reason", string_schema(1, 512));
    return closed_object({{"objective", objective},
                          {"userConstraints", item_list(source, 32)},
                          {"decisions", item_list(decision, 32)},
                          {"rejectedAlternatives", item_list(rejected, 16)},
                          {"completedWork", item_list(source, 32)},
                          {"openQuestions", item_list(source, 16)},
                          {"nextActions", item_list(source, 16)}},
                         {"objective", "userConstraints", "decisions", "rejectedAlternatives",
                          "completedWork", "openQuestions", "nextActions"});
}

void strip_schema_metadata(json& schema) {
    if (schema.is_array()) {
        for (auto& element : schema) strip_schema_metadata(element);
        return;
    }
    if (!schema.is_object()) return;
    for (const char* key : {"$schema", "title", "format", "default"}) schema.erase(key);
    if (auto type = schema.find("type"); type != schema.end() && type->is_array()) {
        json kept = json::array();
        for (auto& name : *type)
            if (name != "null") kept.push_back(std::move(name));
        *type = kept.size() == 1 ? std::move(kept[0]) : std::move(kept);
    }
    if (auto values = schema.find("enum"); values != schema.end() && values->is_array()) {
        json kept = json::array();
        for (auto& value : *values)
            if (!value.is_null()) kept.push_back(std::move(value));
        *values = std::move(kept);
    }
    if (schema.value("type", json()) == "object" && !schema.contains("properties"))
        schema["properties"] = json::object();
    for (auto& [key, member] : schema.items()) strip_schema_metadata(member);
}

namespace {

json build_tool_definitions(const ToolListOptions& options) {
    json tools = json::array();
    if (!options.offer_tools) return tools;
    for (ToolId id = 0; id < kToolCount; ++id) {
        bool offered = true;
        switch (id) {
            case tool_ids::kDelegateInvestigation:
                offered = options.delegation_enabled;
                break;
            case tool_ids::kWorkspaceSymbols:
            case tool_ids::kWorkspaceOutline:
                offered = !options.comparison_bound;
                break;
            case tool_ids::kGitComparisonOverview:
            case tool_ids::kGitComparisonDiff:
                offered = options.comparison_bound;
                break;
            default:
                if (policy_of(id).tool_class == kWorkspaceMutationClass)
                    offered = options.write_enabled && !options.comparison_bound;
                break;
        }
        if (offered) tools.push_back(tool_definition(id));
    }
    return tools;
}

}  // namespace

json model_tool_definitions(const ToolListOptions& options) {
    // Every turn asks again; the four switches give sixteen lists, each built once.
    static const std::array<json, 16> lists = [] {
        std::array<json, 16> built;
        for (std::size_t bits = 0; bits < built.size(); ++bits) {
            built[bits] = build_tool_definitions(
                {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0});
        }
        return built;
    }();
    return lists[(options.offer_tools ? 1 : 0) | (options.delegation_enabled ? 2 : 0) |
                 (options.comparison_bound ? 4 : 0) | (options.write_enabled ? 8 : 0)];
}

void retain_explorer_tools(json& tools) {
    if (!tools.is_array()) return;
    auto& entries = tools.get_ref<json::array_t&>();
    std::erase_if(entries, [](const json& entry) {
        const json* name = nullptr;
        if (entry.is_object()) {
            auto function = entry.find("function");
            if (function != entry.end() && function->is_object()) {
                auto n = function->find("name");
                if (n != function->end() && n->is_string()) name = &*n;
            }
        }
        // An entry without a string name is not one this catalog built; it is dropped.
        if (name == nullptr) return true;
        auto policy = tool_policy(name->get_ref<const std::string&>());
        return !policy || policy->explorer == 0;
    });
}

}  // namespace kesto::core::tool_catalog
