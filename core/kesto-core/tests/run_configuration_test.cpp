// Run configuration values: the keys written (and left out) and the lenient scope reading.

#include <gtest/gtest.h>

#include <string>

#include "kesto-core/records/run_configuration.h"
#include "kesto-core/tests/support/json_text.h"

namespace kesto::core {
namespace {

using nlohmann::json;
using protocol::RunScope;
using protocol::ScopeKind;
using testing::parse;

// Read, then write: what comes back is the value each text stands for.
TEST(RunScopeValues, ReadThenWrite) {
    struct Case {
        const char* text;
        const char* written;  // nullptr: refused
    };
    const Case cases[] = {
        {R"({"type":"workspace","workspaceId":"w"})", R"({"type":"workspace","workspaceId":"w"})"},
        {R"({"type":"set","workspaceId":"w","items":[]})", R"({"type":"set","workspaceId":"w"})"},
        {R"({"type":"file","workspaceId":"w","path":"a.c","future":[1,2]})",
         R"({"path":"a.c","type":"file","workspaceId":"w"})"},
        {R"({"type":"file","workspaceId":"w","path":null,"range":null,"revision":null})",
         R"({"type":"file","workspaceId":"w"})"},
        {R"({"type":{"directory":null},"workspaceId":"w","path":"src"})",
         R"({"path":"src","type":"directory","workspaceId":"w"})"},
        {R"(["selection","w","a.c",{"start":{"line":1,"character":2,"x":0},"end":{"line":3,"character":4}}])",
         R"({"path":"a.c","range":{"end":{"character":4,"line":3},"start":{"character":2,"line":1}},"type":"selection","workspaceId":"w"})"},
        {R"({"type":"set","workspaceId":"w","items":[{"type":"set","workspaceId":"w","items":[{"type":"file","workspaceId":"w","path":"x"}]}]})",
         R"({"items":[{"items":[{"path":"x","type":"file","workspaceId":"w"}],"type":"set","workspaceId":"w"}],"type":"set","workspaceId":"w"})"},
        {R"({"type":"gitComparison","workspaceId":"w","revision":{"mode":"direct","any":[1]}})",
         R"({"revision":{"any":[1],"mode":"direct"},"type":"gitComparison","workspaceId":"w"})"},
        {R"({"type":"set","workspaceId":"w","items":null})", nullptr},
        {R"({"type":"Workspace","workspaceId":"w"})", nullptr},
        {R"({"workspaceId":"w"})", nullptr},
        {R"({"type":"file"})", nullptr},
        {R"(["file"])", nullptr},
        {R"(["file","w",null,null,null,[],7])", nullptr},
        {R"({"type":"selection","workspaceId":"w","range":{"start":{"line":-1,"character":0},"end":{"line":0,"character":0}}})",
         nullptr},
        {R"({"type":"selection","workspaceId":"w","range":{"start":{"line":4294967296,"character":0},"end":{"line":0,"character":0}}})",
         nullptr},
        {R"({"type":"selection","workspaceId":"w","range":{"start":{"line":0},"end":{"line":0,"character":0}}})",
         nullptr},
        {R"({"type":"file","workspaceId":"w","path":3})", nullptr},
    };
    for (const auto& c : cases) {
        auto scope = run_scope_from_value(parse(c.text));
        if (c.written == nullptr) {
            EXPECT_FALSE(scope.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(scope.has_value()) << c.text << " -> " << scope.error().message;
        EXPECT_EQ(run_scope_to_value(*scope).dump(), parse(c.written).dump()) << c.text;
    }
    auto set = run_scope_from_value(parse(R"({"type":"set","workspaceId":"w"})"));
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->type, ScopeKind::Set);
    EXPECT_TRUE(set->items.empty());
    auto refused = run_scope_from_value(parse(R"({"type":"Workspace","workspaceId":"w"})"));
    EXPECT_NE(refused.error().message.find("`gitComparison`"), std::string::npos)
        << refused.error().message;
}

TEST(RunScopeValues, ListStopsAtTheFirstBadScope) {
    auto scopes =
        run_scopes_from_values({parse(R"({"type":"workspace","workspaceId":"a"})"),
                                parse(R"({"type":"file","workspaceId":"b","path":"p"})")});
    ASSERT_TRUE(scopes.has_value());
    EXPECT_EQ(scopes->at(1).path, "p");
    EXPECT_FALSE(run_scopes_from_values({parse(R"({"type":"workspace","workspaceId":"a"})"),
                                         parse(R"({"type":"none"})")})
                     .has_value());
}

TEST(RunConfigurationValues, ModelSelectionComparisonAndServer) {
    protocol::ModelSelection model;
    model.provider_id = "p";
    model.provider_name = "P";
    model.api_type = protocol::ModelApiType::OpenAiResponses;
    model.endpoint = "https://e";
    model.model_id = "m";
    model.context_window_tokens = 18446744073709551615ull;
    model.thinking_mode = protocol::ModelThinkingMode::Disabled;
    model.reasoning_effort = protocol::ModelReasoningEffort::XHigh;
    model.authentication_mode = protocol::ModelAuthenticationMode::OAuth;
    model.image_input_enabled = true;
    EXPECT_EQ(model_selection_to_value(model).dump(),
              R"({"apiType":"openaiResponses","authenticationMode":"oauth",)"
              R"("contextWindowTokens":18446744073709551615,"endpoint":"https://e",)"
              R"("imageInputEnabled":true,"modelId":"m","providerId":"p","providerName":"P",)"
              R"("reasoningEffort":"xhigh","thinkingMode":"disabled"})");
    model.token_pricing = protocol::TokenPricing{1, 2, 3, 4};
    EXPECT_EQ(model_selection_to_value(model).at("tokenPricing").dump(),
              R"({"cacheReadMicrousdPerMillion":2,"cacheWriteMicrousdPerMillion":3,)"
              R"("inputMicrousdPerMillion":1,"outputMicrousdPerMillion":4})");

    protocol::GitComparisonDescriptor comparison{
        protocol::GitComparisonMode::MergeBase,
        {protocol::GitTreeKind::Commit, "main", std::string("abc")},
        {protocol::GitTreeKind::WorkingTree, "work", std::nullopt}};
    EXPECT_EQ(git_comparison_to_value(comparison).dump(),
              R"({"base":{"kind":"commit","label":"main","oid":"abc"},)"
              R"("head":{"kind":"workingTree","label":"work"},"mode":"mergeBase"})");

    const std::pair<protocol::SemanticServerId, const char*> servers[] = {
        {protocol::SemanticServerId::SourcekitLsp, "sourcekit-lsp"},
        {protocol::SemanticServerId::RustAnalyzer, "rust-analyzer"},
        {protocol::SemanticServerId::Clangd, "clangd"},
        {protocol::SemanticServerId::Pyright, "pyright"},
        {protocol::SemanticServerId::TypescriptLanguageServer, "typescript-language-server"},
        {protocol::SemanticServerId::Gopls, "gopls"},
    };
    for (const auto& [id, name] : servers) EXPECT_EQ(semantic_server_id_to_value(id), json(name));
}

}  // namespace
}  // namespace kesto::core
