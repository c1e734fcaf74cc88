#include "kesto-core/tools/tool_args.h"

#include <unicode/uchar.h>

#include "kesto-protocol/record_reading.h"

namespace kesto::core::tool_args {

namespace {

// Besides the control characters, a described string escapes what would not show as itself:
// unassigned, private-use, surrogate and format code points, separators other than the space,
// and combining marks.
bool escapes_in_description(char32_t c) {
    if (c == U' ') return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_UNASSIGNED:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            break;
    }
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
}

constexpr protocol::read::Dialect kDialect{"null", &escapes_in_description};

}  // namespace

template <class T>
support::Expected<T, std::string> from_json(const nlohmann::json& value) {
    auto read = protocol::read::from_json_value<T>(nlohmann::json(value), kDialect);
    if (!read) return support::unexpected(std::move(read).error().message);
    return std::move(*read);
}

template <class T>
support::Expected<T, std::string> parse_args(const nlohmann::json& arguments) {
    auto read = from_json<T>(arguments);
    if (!read) return support::unexpected("Invalid arguments: " + read.error() + ".");
    return std::move(*read);
}

#define KESTO_READ(T) \
    template support::Expected<T, std::string> from_json<T>(const nlohmann::json&);
#define KESTO_READ_ARGS(T) \
    KESTO_READ(T)          \
    template support::Expected<T, std::string> parse_args<T>(const nlohmann::json&);

KESTO_READ(PlanStatusArg)
KESTO_READ(SearchModeArg)
KESTO_READ(SearchCaseArg)
KESTO_READ(SymbolLocationKindArg)
KESTO_READ(ComparisonOverviewOperationArg)
KESTO_READ(PlanItemArgs)
KESTO_READ(ReadItemArgs)
KESTO_READ(ReplacementArgs)
KESTO_READ_ARGS(DelegateInvestigationArgs)
KESTO_READ_ARGS(UpdatePlanArgs)
KESTO_READ_ARGS(LoadSkillArgs)
KESTO_READ_ARGS(WorkspaceListArgs)
KESTO_READ_ARGS(WorkspaceFileSearchArgs)
KESTO_READ_ARGS(WorkspaceReadContextArgs)
KESTO_READ_ARGS(WorkspaceReadArgs)
KESTO_READ_ARGS(WorkspaceSearchArgs)
KESTO_READ_ARGS(WorkspaceSymbolsArgs)
KESTO_READ_ARGS(SymbolLocationsArgs)
KESTO_READ_ARGS(CallHierarchyArgs)
KESTO_READ_ARGS(WorkspaceOutlineArgs)
KESTO_READ_ARGS(WorkspaceStatArgs)
KESTO_READ_ARGS(WorkspaceGitArgs)
KESTO_READ_ARGS(GitComparisonOverviewArgs)
KESTO_READ_ARGS(GitComparisonDiffArgs)
KESTO_READ_ARGS(ReplaceTextArgs)
KESTO_READ_ARGS(CreateFileArgs)
KESTO_READ_ARGS(DeleteFileArgs)
#undef KESTO_READ_ARGS
#undef KESTO_READ

}  // namespace kesto::core::tool_args
