#pragma once

// The argument records of the model-facing tools: one record per tool with fields, declared once
// with what the reader needs (key, member, presence) and what the tool's schema shows the model
// (bounds, descriptions). Reading is strict; the schema is generated from the same declaration.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/record_reader.h"
#include "kesto-support/expected.h"

namespace kesto::core::tool_args {

// Validation keywords of one field. A length bound becomes "minLength"/"maxLength" on a string
// schema and "minItems"/"maxItems" on an array schema; -1 leaves a bound out.
struct Bounds {
    std::int64_t min_length = -1;
    std::int64_t max_length = -1;
    std::int64_t minimum = -1;
    std::int64_t maximum = -1;
    std::string_view pattern{};
};

template <class T, class M>
struct ArgField : protocol::read::Field<T, M> {
    Bounds bounds{};
    std::string_view description{};
    Bounds element{};                      // of the items of a list field
    nlohmann::json (*schema)() = nullptr;  // in place of the schema of the member's type

    // A list that reads as empty when absent; its schema records "default": [].
    constexpr ArgField with_default() const {
        ArgField f = *this;
        f.presence = protocol::read::Presence::Defaulted;
        return f;
    }
    constexpr ArgField with_elements(Bounds b) const {
        ArgField f = *this;
        f.element = b;
        return f;
    }
    constexpr ArgField with_schema(nlohmann::json (*fn)()) const {
        ArgField f = *this;
        f.schema = fn;
        return f;
    }
};

// Required, or optional when the member is a std::optional.
template <class T, class M>
constexpr ArgField<T, M> arg(std::string_view key, M T::*member, Bounds bounds = {},
                             std::string_view description = {}) {
    return {{protocol::read::field(key, member)}, bounds, description};
}

enum class PlanStatusArg : std::uint8_t { Pending, InProgress, Completed };
enum class SearchModeArg : std::uint8_t { Literal, Regex };
enum class SearchCaseArg : std::uint8_t { Smart, Sensitive, Insensitive };
enum class SymbolLocationKindArg : std::uint8_t { Definition, References, Implementations };
enum class ComparisonOverviewOperationArg : std::uint8_t { Summary, ChangedFiles };

struct DelegateInvestigationArgs {
    std::string summary;
    std::string question;
    std::vector<std::string> starting_paths;
};

struct PlanItemArgs {
    std::string step;
    PlanStatusArg status = PlanStatusArg::Pending;
};

struct UpdatePlanArgs {
    std::optional<std::string> explanation;
    std::vector<PlanItemArgs> plan;
};

struct LoadSkillArgs {
    std::string id;
    std::optional<std::string> resource_id;
};

struct WorkspaceListArgs {
    std::string path;
    std::optional<std::uint32_t> limit;
};

struct WorkspaceFileSearchArgs {
    std::string query;
    std::optional<std::uint32_t> limit;
    std::optional<bool> include_hidden;
};

struct WorkspaceReadContextArgs {
    std::string reference_id;
    std::optional<std::uint32_t> max_bytes;
};

struct ReadItemArgs {
    std::string path;
    std::optional<std::string> revision;
    std::optional<std::uint32_t> start_line;
    std::optional<std::uint32_t> end_line;
    std::optional<std::uint32_t> max_bytes;
};

struct WorkspaceReadArgs {
    std::vector<ReadItemArgs> items;
};

struct WorkspaceSearchArgs {
    std::string query;
    std::optional<SearchModeArg> mode;
    std::optional<SearchCaseArg> case_mode;
    std::optional<bool> whole_word;
    std::string path;
    std::vector<std::string> include_globs;
    std::vector<std::string> exclude_globs;
    std::optional<std::uint32_t> context_lines;
    std::optional<std::uint32_t> limit;
};

struct WorkspaceSymbolsArgs {
    std::string query;
    std::string path;
    std::optional<std::uint32_t> limit;
};

struct SymbolLocationsArgs {
    SymbolLocationKindArg kind = SymbolLocationKindArg::Definition;
    std::string path;
    std::string symbol;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> character;
    std::optional<std::uint32_t> line_hint;
    std::optional<bool> include_declaration;
};

struct CallHierarchyArgs {
    std::string path;
    std::string symbol;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> character;
    std::optional<std::uint32_t> line_hint;
};

struct WorkspaceOutlineArgs {
    std::string path;
    std::optional<std::uint32_t> start_line;
    std::optional<std::uint32_t> end_line;
    std::optional<std::uint32_t> max_depth;
    std::optional<std::uint32_t> max_symbols;
};

struct WorkspaceStatArgs {
    std::string path;
};

struct DateArgs {};

struct WorkspaceGitArgs {
    std::vector<std::string> arguments;
    std::optional<std::uint32_t> max_bytes;
};

struct GitComparisonOverviewArgs {
    ComparisonOverviewOperationArg operation = ComparisonOverviewOperationArg::Summary;
    std::optional<std::uint32_t> max_bytes;
};

struct GitComparisonDiffArgs {
    std::optional<std::string> path;
    std::optional<std::uint32_t> max_bytes;
};

struct ReplacementArgs {
    std::string old_text;
    std::string new_text;
};

struct ReplaceTextArgs {
    std::string path;
    std::string expected_revision;
    std::vector<ReplacementArgs> replacements;
};

struct CreateFileArgs {
    std::string path;
    std::string content;
};

struct DeleteFileArgs {
    std::string path;
    std::string expected_revision;
};

// The schema of LoadSkillArgs.id: a string restricted to the identifiers of the skill catalog.
nlohmann::json skill_id_schema();

// Reads a record (or enumeration) from a borrowed value: the object form by field names, the array
// form by position. The error is the reader's one-line text.
template <class T>
support::Expected<T, std::string> from_json(const nlohmann::json& value);

// The executor's entry point: the record from prepared arguments, or "Invalid arguments: " + the
// reader's text + ".".
template <class T>
support::Expected<T, std::string> parse_args(const nlohmann::json& arguments);

}  // namespace kesto::core::tool_args

namespace kesto::protocol::read {

#define KESTO_TOOL_ENUM(E, ...)                                                           \
    template <>                                                                           \
    struct EnumTraits<core::tool_args::E> {                                               \
        static constexpr std::array<std::string_view,                                     \
                                    std::tuple_size_v<decltype(std::tuple{__VA_ARGS__})>> \
            names{__VA_ARGS__};                                                           \
    }
KESTO_TOOL_ENUM(PlanStatusArg, "pending", "inProgress", "completed");
KESTO_TOOL_ENUM(SearchModeArg, "literal", "regex");
KESTO_TOOL_ENUM(SearchCaseArg, "smart", "sensitive", "insensitive");
KESTO_TOOL_ENUM(SymbolLocationKindArg, "definition", "references", "implementations");
KESTO_TOOL_ENUM(ComparisonOverviewOperationArg, "summary", "changedFiles");
#undef KESTO_TOOL_ENUM

namespace tool_fields {
using namespace core::tool_args;
inline constexpr Bounds kPath{1, 4096};
inline constexpr Bounds kLine{.minimum = 1};
inline constexpr std::string_view kRevisionPattern = "^sha256:[0-9a-f]{64}$";
}  // namespace tool_fields

// The pairing flag adds the rule that "line" and "character" come together or not at all.
#define KESTO_TOOL_RECORD(T, PAIRS, ...)                                 \
    template <>                                                          \
    struct RecordTraits<core::tool_args::T> {                            \
        using R = core::tool_args::T;                                    \
        static constexpr std::string_view name = #T;                     \
        static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject; \
        static constexpr bool pairs_line_and_character = PAIRS;          \
        static constexpr auto fields = [] {                              \
            using namespace tool_fields;                                 \
            return std::tuple{__VA_ARGS__};                              \
        }();                                                             \
    }

KESTO_TOOL_RECORD(
    DelegateInvestigationArgs, false,
    arg("summary", &R::summary, {1, 120},
        "One short, natural sentence in this run's response language describing what the child "
        "will investigate and why, for the user-visible task list. State the goal, not a result. "
        "Omit file lists, revision hashes, ownership boilerplate and implementation instructions; "
        "keep useful technical terms. Put the full assignment in question."),
    arg("question", &R::question, {1, 2000}),
    arg("startingPaths", &R::starting_paths, {.max_length = 8})
        .with_default()
        .with_elements(kPath));
KESTO_TOOL_RECORD(PlanItemArgs, false,
                  arg("step", &R::step, {1, 240},
                      "A stage-level outcome with a concrete, checkable completion condition."),
                  arg("status", &R::status));
KESTO_TOOL_RECORD(UpdatePlanArgs, false, arg("explanation", &R::explanation, {1, 512}),
                  arg("plan", &R::plan, {3, 6},
                      "The complete current plan, not a patch. Update every item whose progress "
                      "changed in this one snapshot."));
KESTO_TOOL_RECORD(LoadSkillArgs, false,
                  arg("id", &R::id).with_schema(&core::tool_args::skill_id_schema),
                  arg("resourceId", &R::resource_id, {1, 64},
                      "Optional exact reference ID from the already loaded skill; omit to load "
                      "SKILL.md."));
KESTO_TOOL_RECORD(WorkspaceListArgs, false,
                  arg("path", &R::path, {},
                      "Workspace-relative directory; empty means workspace root."),
                  arg("limit", &R::limit, {.minimum = 1, .maximum = 200}));
KESTO_TOOL_RECORD(WorkspaceFileSearchArgs, false, arg("query", &R::query, {1, 256}),
                  arg("limit", &R::limit, {.minimum = 1, .maximum = 100}),
                  arg("includeHidden", &R::include_hidden));
KESTO_TOOL_RECORD(WorkspaceReadContextArgs, false,
                  arg("referenceId", &R::reference_id, {1, 256},
                      "Exact bracketed ID from this run's Starting context references. Do not use "
                      "historical IDs or path labels."),
                  arg("maxBytes", &R::max_bytes, {.minimum = 1, .maximum = 131072}));
KESTO_TOOL_RECORD(ReadItemArgs, false, arg("path", &R::path, kPath),
                  arg("revision", &R::revision, {1, 256},
                      "Omit for current overlay-first workspace text. WORKTREE reads disk content "
                      "and bypasses unsaved editor overlays; any other value is a local commit-ish "
                      "resolved to an immutable commit."),
                  arg("startLine", &R::start_line, kLine), arg("endLine", &R::end_line, kLine),
                  arg("maxBytes", &R::max_bytes, {.minimum = 1, .maximum = 131072}));
KESTO_TOOL_RECORD(WorkspaceReadArgs, false, arg("items", &R::items, {1, 8}));
KESTO_TOOL_RECORD(
    WorkspaceSearchArgs, false, arg("query", &R::query, {1, 256}), arg("mode", &R::mode),
    arg("caseMode", &R::case_mode), arg("wholeWord", &R::whole_word),
    arg("path", &R::path, {}, "Workspace-relative file or directory; empty means workspace root."),
    arg("includeGlobs", &R::include_globs, {.max_length = 16})
        .with_default()
        .with_elements({1, 256}),
    arg("excludeGlobs", &R::exclude_globs, {.max_length = 16})
        .with_default()
        .with_elements({1, 256}),
    arg("contextLines", &R::context_lines, {.minimum = 0, .maximum = 20},
        "Lines before and after each match. Defaults to 0; usually use 0–5, increase up to 20 "
        "for focused searches. Read complete functions with workspace_read."),
    arg("limit", &R::limit, {.minimum = 1, .maximum = 50}));
KESTO_TOOL_RECORD(WorkspaceSymbolsArgs, false,
                  arg("query", &R::query, {1, 128},
                      "Symbol name or name fragment, as accepted by the language server's project "
                      "symbol search."),
                  arg("path", &R::path, kPath,
                      "Any workspace-relative Rust or Swift file in the project to search; it "
                      "selects the language server and project."),
                  arg("limit", &R::limit, {.minimum = 1, .maximum = 100}));
KESTO_TOOL_RECORD(SymbolLocationsArgs, true, arg("kind", &R::kind), arg("path", &R::path, kPath),
                  arg("symbol", &R::symbol, {1, 256}), arg("line", &R::line, kLine),
                  arg("character", &R::character, kLine), arg("lineHint", &R::line_hint, kLine),
                  arg("includeDeclaration", &R::include_declaration, {},
                      "Include the declaration in references. Ignored for definition and "
                      "implementations."));
KESTO_TOOL_RECORD(CallHierarchyArgs, true, arg("path", &R::path, kPath),
                  arg("symbol", &R::symbol, {1, 256}), arg("line", &R::line, kLine),
                  arg("character", &R::character, kLine), arg("lineHint", &R::line_hint, kLine));
KESTO_TOOL_RECORD(WorkspaceOutlineArgs, false, arg("path", &R::path, kPath),
                  arg("startLine", &R::start_line, kLine), arg("endLine", &R::end_line, kLine),
                  arg("maxDepth", &R::max_depth, {.minimum = 1, .maximum = 16}),
                  arg("maxSymbols", &R::max_symbols, {.minimum = 1, .maximum = 500}));
KESTO_TOOL_RECORD(WorkspaceStatArgs, false, arg("path", &R::path, kPath));
KESTO_TOOL_RECORD(WorkspaceGitArgs, false,
                  arg("arguments", &R::arguments, {1, 64}).with_elements({1, 1024}),
                  arg("maxBytes", &R::max_bytes, {.minimum = 1, .maximum = 262144}));
KESTO_TOOL_RECORD(GitComparisonOverviewArgs, false, arg("operation", &R::operation),
                  arg("maxBytes", &R::max_bytes, {.minimum = 1, .maximum = 262144}));
KESTO_TOOL_RECORD(GitComparisonDiffArgs, false, arg("path", &R::path, kPath),
                  arg("maxBytes", &R::max_bytes, {.minimum = 1, .maximum = 262144}));
KESTO_TOOL_RECORD(ReplacementArgs, false, arg("oldText", &R::old_text, {.min_length = 1}),
                  arg("newText", &R::new_text));
KESTO_TOOL_RECORD(ReplaceTextArgs, false, arg("path", &R::path, kPath),
                  arg("expectedRevision", &R::expected_revision, {.pattern = kRevisionPattern}),
                  arg("replacements", &R::replacements, {1, 16}));
KESTO_TOOL_RECORD(CreateFileArgs, false, arg("path", &R::path, kPath),
                  arg("content", &R::content, {.max_length = 1048576}));
KESTO_TOOL_RECORD(DeleteFileArgs, false, arg("path", &R::path, kPath),
                  arg("expectedRevision", &R::expected_revision, {.pattern = kRevisionPattern}));
#undef KESTO_TOOL_RECORD

// The date tool's record has no fields: its schema is the closed empty object, and it has no
// reader.
template <>
struct RecordTraits<core::tool_args::DateArgs> {
    static constexpr std::string_view name = "DateArgs";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr bool pairs_line_and_character = false;
    static constexpr auto fields = std::tuple{};
};

}  // namespace kesto::protocol::read
