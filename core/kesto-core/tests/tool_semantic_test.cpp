// The semantic navigation tools over a scripted backend: outline rendering, result values, the
// named-symbol search and the mapping of reading failures.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-core/testing/fake_core_runtime.h"
#include "kesto-core/tools/execute.h"
#include "kesto-core/tools/semantic_tools.h"
#include "kesto-support/deadline.h"

namespace kesto::core {
namespace {

using nlohmann::json;
using workspace::WorkspaceError;

contract::KAPRange semantic_range(std::uint64_t start_line, std::uint64_t end_line,
                                  std::uint64_t end_character = 0) {
    contract::KAPRange out;
    out.start.line = start_line;
    out.end.line = end_line;
    out.end.character = end_character;
    return out;
}

contract::KAPDocumentSymbol symbol(std::string name, contract::KAPRange where,
                                   std::vector<contract::KAPDocumentSymbol> children = {}) {
    contract::KAPDocumentSymbol out;
    out.name = std::move(name);
    out.kind = "class";
    out.range = where;
    out.selectionRange = where;
    out.children = std::move(children);
    return out;
}

contract::KAPDocumentSymbolsResult semantic_answer(std::vector<contract::KAPDocumentSymbol> symbols,
                                                   bool truncated = false) {
    contract::KAPDocumentSymbolsResult out;
    out.path = "a.cpp";
    out.revision = {{"kind", "contentHash"}, {"value", "sha256:00"}};
    out.hierarchical = true;
    out.truncated = truncated;
    out.symbols = std::move(symbols);
    return out;
}

TEST(SemanticTools, OutlineRendering) {
    const auto klass =
        symbol("Widget", semantic_range(0, 20), {symbol("draw", semantic_range(2, 4))});
    struct Case {
        const char* name;
        contract::KAPDocumentSymbolsResult input;
        std::uint32_t start, end, depth, budget;
        std::string outline;
        bool truncated;
        json reason;
        std::uint64_t count;
    };
    const Case cases[] = {
        {"everything fits", semantic_answer({klass}), 1, 100, 4, 200,
         "class Widget [1-20]\n  class draw [3-4]\n", false, nullptr, 2},
        {"upstream truncation even when all fit", semantic_answer({klass}, true), 1, 100, 4, 200,
         "class Widget [1-20]\n  class draw [3-4]\n", true, "upstreamLimit", 2},
        {"depth 1 drops the method", semantic_answer({klass}), 1, 100, 1, 200,
         "class Widget [1-20]\n", true, "projectionLimit", 1},
        {"no budget", semantic_answer({klass}), 1, 100, 4, 0, "", true, "projectionLimit", 0},
        {"outside the window", semantic_answer({symbol("Far", semantic_range(50, 60))}), 1, 10, 4,
         200, "", false, nullptr, 0},
        {"line feed in a name, end at character 0 and 5",
         semantic_answer(
             {symbol("a\nb", semantic_range(10, 12)), symbol("c", semantic_range(10, 12, 5))}),
         1, 100, 4, 200, "class a b [11-12]\nclass c [11-13]\n", false, nullptr, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json value = semantic::project_outline(c.input, c.start, c.end, c.depth, c.budget);
        EXPECT_EQ(value.at("outline"), c.outline);
        EXPECT_EQ(value.at("truncated"), c.truncated);
        EXPECT_EQ(value.at("truncationReason"), c.reason);
        EXPECT_EQ(value.at("symbolCount"), c.count);
        EXPECT_EQ(value.at("recovery").is_string(), c.truncated);
        EXPECT_EQ(value.at("evidence"), false);
        EXPECT_EQ(value.at("source"), "workspace");
    }

    // A line that would pass the 24,576-byte text is skipped; a shorter sibling still fits.
    std::vector<contract::KAPDocumentSymbol> many;
    for (int i = 0; i < 1000; ++i)
        many.push_back(symbol(std::string(10, 'x'), semantic_range(1, 2)));
    many.push_back(symbol(std::string(30'000, 'y'), semantic_range(1, 2)));
    many.push_back(symbol("z", semantic_range(1, 2)));
    const json limited = semantic::project_outline(semantic_answer(many), 1, 100, 4, 5000);
    const std::string text = limited.at("outline");
    EXPECT_LE(json(text).dump().size(), semantic::kOutlineTextLimit);
    EXPECT_EQ(text.find('y'), std::string::npos);
    EXPECT_TRUE(text.ends_with("class z [2-2]\n"));
    EXPECT_EQ(limited.at("symbolCount"), 1001);
    EXPECT_EQ(limited.at("truncated"), true);
}

// Answers semantic requests from scripts and records what it was asked.
class ScriptedSemanticBackend final : public test_support::FakeWorkspaceBackend {
  public:
    using FakeWorkspaceBackend::FakeWorkspaceBackend;

    std::vector<protocol::WorkspaceContentSearchMatch> occurrences;
    std::optional<WorkspaceError> failure;
    bool cancel_run_on_failure = false;
    support::CancellationToken* run_token = nullptr;
    std::optional<workspace::SemanticTarget> asked_target;
    std::optional<bool> asked_declaration;
    std::optional<std::uint64_t> asked_limit;
    bool wait_for_cancel = false;
    std::atomic<bool> wound_down = false;

    workspace::WorkspaceResult<protocol::WorkspaceContentSearchResult> search(
        const workspace::ContentSearchRequest& request,
        const support::CancellationToken&) override {
        EXPECT_TRUE(request.whole_word);
        EXPECT_EQ(request.limit, 50u);
        protocol::WorkspaceContentSearchResult out;
        out.matches = occurrences;
        return out;
    }
    workspace::WorkspaceResult<protocol::SemanticLocationsResult> semantic_locations(
        workspace::SemanticTarget target, workspace::SemanticLocationKind, bool declaration,
        const support::CancellationToken&) override {
        asked_target = target;
        asked_declaration = declaration;
        if (failure) {
            if (cancel_run_on_failure) run_token->cancel();
            return support::unexpected(*failure);
        }
        protocol::SemanticLocationsResult out;
        out.server_id = protocol::SemanticServerId::Clangd;
        out.locations.push_back({"b.cpp", semantic_range(4, 4, 9)});
        return out;
    }
    workspace::WorkspaceResult<contract::KAPWorkspaceSymbolsResult> semantic_workspace_symbols(
        std::string_view, std::uint64_t, std::string_view, std::uint64_t limit,
        const support::CancellationToken&) override {
        asked_limit = limit;
        if (failure) return support::unexpected(*failure);
        return contract::KAPWorkspaceSymbolsResult{};
    }
    workspace::WorkspaceResult<contract::KAPDocumentSymbolsResult> semantic_document_symbols(
        std::string_view, protocol::Revision, std::uint64_t, bool,
        const support::CancellationToken& token) override {
        if (wait_for_cancel) {
            std::mutex mutex;
            std::condition_variable cv;
            std::unique_lock lock(mutex);
            support::wait_until(
                cv, lock, [] { return false; }, support::Deadline::never(), token);
            wound_down = true;
            WorkspaceError error;
            error.kind = WorkspaceError::Kind::Cancelled;
            return support::unexpected(error);
        }
        if (failure) return support::unexpected(*failure);
        return semantic_answer({symbol("Widget", semantic_range(0, 3))});
    }
};

protocol::WorkspaceContentSearchMatch occurrence(std::string path, std::uint32_t line,
                                                 std::uint32_t character) {
    protocol::WorkspaceContentSearchMatch match;
    match.path = std::move(path);
    match.range.start = {line, character};
    match.range.end = {line, character + 3};
    return match;
}

models::AgentToolCall tool_call(std::string name, json arguments) {
    return {"c-1", std::move(name), std::move(arguments)};
}

TEST(SemanticTools, NamedSymbolsAreFoundNearestTheHint) {
    ScriptedSemanticBackend backend("ws");
    backend.occurrences = {occurrence("other.cpp", 5, 0), occurrence("a.cpp", 2, 4),
                           occurrence("a.cpp", 8, 1)};
    const auto at = [&](std::optional<std::uint32_t> hint) {
        return semantic::locate_semantic_target(backend, "a.cpp", "run", hint,
                                                support::CancellationToken::none());
    };
    EXPECT_EQ(*at(6), (protocol::Position{2, 4}));  // lines 3 and 9 are both 3 away: the earlier
    EXPECT_EQ(*at(std::nullopt), (protocol::Position{2, 4}));
    EXPECT_EQ(*at(9), (protocol::Position{8, 1}));
    backend.occurrences = {occurrence("other.cpp", 5, 0)};
    EXPECT_EQ(at(1).error().kind, WorkspaceError::Kind::NotFound);
}

TEST(SemanticTools, LocationRequests) {
    auto backend = std::make_shared<ScriptedSemanticBackend>("ws");
    support::CancellationToken token;
    backend->run_token = &token;
    auto located = semantic::execute_symbol_locations(
        tool_call("workspace_symbol_locations", {{"kind", "definition"},
                                                 {"path", "a.cpp"},
                                                 {"symbol", "run"},
                                                 {"line", 1},
                                                 {"character", 1},
                                                 {"includeDeclaration", true}}),
        backend, token);
    ASSERT_TRUE(located.has_value());
    EXPECT_EQ(backend->asked_target->position, (protocol::Position{0, 0}));
    EXPECT_EQ(backend->asked_declaration, false);
    EXPECT_EQ(located->value.at("value"),
              (json{{"serverId", "clangd"},
                    {"locations", {{{"path", "b.cpp"}, {"startLine", 5}, {"endLine", 5}}}},
                    {"truncated", false},
                    {"fallbackUsed", false},
                    {"evidence", false}}));

    // A cancelled request while the run goes on is a tool error; once the run is cancelled, a
    // core error.
    WorkspaceError cancelled;
    cancelled.kind = WorkspaceError::Kind::Cancelled;
    backend->failure = cancelled;
    const json args = {{"kind", "references"},
                       {"path", "a.cpp"},
                       {"symbol", "run"},
                       {"line", 3},
                       {"character", 2}};
    auto as_tool_error = semantic::execute_symbol_locations(
        tool_call("workspace_symbol_locations", args), backend, token);
    EXPECT_EQ(as_tool_error->value.at("error").at("code"), "cancelled");
    backend->cancel_run_on_failure = true;
    auto as_core_error = semantic::execute_symbol_locations(
        tool_call("workspace_symbol_locations", args), backend, token);
    ASSERT_FALSE(as_core_error.has_value());
    EXPECT_EQ(as_core_error.error().kind, CoreError::Kind::RunCancelled);
}

TEST(SemanticTools, ReadingFailuresOfOutlinesAndSymbols) {
    auto backend = std::make_shared<ScriptedSemanticBackend>("ws");
    struct Case {
        WorkspaceError::Kind kind;
        lsp::LanguageServiceError::Kind reason;
        const char* code;
    };
    using LsKind = lsp::LanguageServiceError::Kind;
    const Case cases[] = {
        {WorkspaceError::Kind::RevisionChanged, LsKind::Io, "staleRevision"},
        {WorkspaceError::Kind::OverlayGenerationMismatch, LsKind::Io, "staleRevision"},
        {WorkspaceError::Kind::ReadLimitExceeded, LsKind::Io, "tooLarge"},
        {WorkspaceError::Kind::Semantic, LsKind::UnsupportedLanguage, "unsupported"},
        {WorkspaceError::Kind::Semantic, LsKind::CapabilityUnavailable, "unsupported"},
        {WorkspaceError::Kind::Semantic, LsKind::ProjectLoading, "loading"},
        {WorkspaceError::Kind::Semantic, LsKind::TimedOut, "timedOut"},
        {WorkspaceError::Kind::Semantic, LsKind::OutputLimitExceeded, "tooLarge"},
        {WorkspaceError::Kind::Semantic, LsKind::ProcessFailed, "unavailable"},
        {WorkspaceError::Kind::NotFound, LsKind::Io, "notFound"},
    };
    for (const auto& c : cases) {
        WorkspaceError error;
        error.kind = c.kind;
        error.semantic.kind = c.reason;
        backend->failure = error;
        auto outline =
            semantic::execute_workspace_outline(tool_call("workspace_outline", {{"path", "a.cpp"}}),
                                                backend, support::CancellationToken::none());
        EXPECT_EQ(outline->value.at("error").at("code"), c.code) << static_cast<int>(c.kind);
    }
    // The same revision change of a location request goes through the general mapping.
    WorkspaceError changed;
    changed.kind = WorkspaceError::Kind::RevisionChanged;
    backend->failure = changed;
    auto located = semantic::execute_symbol_locations(
        tool_call("workspace_symbol_locations", {{"kind", "definition"},
                                                 {"path", "a.cpp"},
                                                 {"symbol", "x"},
                                                 {"line", 1},
                                                 {"character", 1}}),
        backend, support::CancellationToken::none());
    EXPECT_EQ(located->value.at("error").at("code"), "revisionMismatch");

    backend->failure.reset();
    auto symbols = semantic::execute_workspace_symbols(
        tool_call("workspace_symbols", {{"query", "W"}, {"path", "a.cpp"}}), backend,
        support::CancellationToken::none());
    EXPECT_EQ(backend->asked_limit, 30u);
    EXPECT_EQ(symbols->value.at("value").at("evidence"), false);
    auto inverted = semantic::execute_workspace_outline(
        tool_call("workspace_outline", {{"path", "a.cpp"}, {"startLine", 5}, {"endLine", 4}}),
        backend, support::CancellationToken::none());
    EXPECT_EQ(
        inverted->value.at("error"),
        (json{{"code", "invalidArguments"}, {"message", "endLine must not precede startLine."}}));
}

TEST(SemanticTools, AnOutlineThatOutlivesItsTimeLimitWindsDownFirst) {
    auto backend = std::make_shared<ScriptedSemanticBackend>("ws");
    backend->wait_for_cancel = true;
    auto outline = semantic::execute_workspace_outline(
        tool_call("workspace_outline", {{"path", "a.cpp"}}), backend,
        support::CancellationToken::none(), std::chrono::milliseconds(20));
    ASSERT_TRUE(outline.has_value());
    EXPECT_EQ(outline->value.at("error"),
              (json{{"code", "timedOut"}, {"message", "The outline request timed out."}}));
    EXPECT_TRUE(backend->wound_down);
}

}  // namespace
}  // namespace kesto::core
