// Development contexts of documents, the requests that name a workspace file, and the development
// trust of a workspace.

#include <string>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "editor_fixtures.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using namespace fixtures;
using test_support::valid;

json configure_params() {
    return {{"workspaceId", "ws"},
            {"canonicalRoot", "/home/u/project"},
            {"workspaceIdentity", "project-1"},
            {"trusted", true}};
}

TEST(DevelopmentContext, TheServerDecidesLanguageAndProjectKind) {
    struct Case {
        const char* server;
        const char* language;
        const char* kind;
        bool accepted;
    };
    const Case cases[] = {
        {"rust-analyzer", "rust", "cargo", true},
        {"sourcekit-lsp", "swift", "swiftPM", true},
        {"sourcekit-lsp", "swift", "standalone", true},
        {"rust-analyzer", "rust", "swiftPM", false},
        {"rust-analyzer", "swift", "cargo", false},
        {"rust-analyzer", "rust", "standalone", false},
        {"sourcekit-lsp", "swift", "cargo", false},
        {"sourcekit-lsp", "rust", "standalone", false},
        {"sourcekit-lsp", "swift", "swiftpm", false},
        {"clangd", "swift", "swiftPM", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid("developmentContext", development_context(c.server, c.language, c.kind)),
                  c.accepted)
            << c.server << " " << c.language << " " << c.kind;
    }
}

TEST(DevelopmentContext, TextsAndFlag) {
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"projectRoot", "", true},
        {"projectRoot", scalars(4096), true},
        {"projectRoot", scalars(4097), false},
        {"canonicalRoot", "", false},
        {"projectIdentity", scalars(128), true},
        {"projectIdentity", scalars(129), false},
        {"trusted", 1, false},
        {"trusted", "true", false},
        {"workspaceId", "ws", false},
    };
    for (const Case& c : cases) {
        json value = development_context("rust-analyzer", "rust", "cargo");
        value[c.key] = c.value;
        EXPECT_EQ(valid("developmentContext", value), c.accepted)
            << c.key << " " << c.value.dump().substr(0, 40);
    }

    const json context = development_context("sourcekit-lsp", "swift", "standalone");
    EXPECT_TRUE(valid("developmentContextResult", json{{"developmentContext", context}}));
    EXPECT_FALSE(valid("developmentContextResult",
                       json{{"developmentContext", context}, {"trusted", true}}));
    EXPECT_FALSE(valid("developmentContextResult", json::object()));
    EXPECT_FALSE(valid("developmentContextResult", context));
}

TEST(DevelopmentContextParams, IdentifierAndPath) {
    EXPECT_TRUE(valid("developmentContextParams", development_context_params()));
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"workspaceId", ".", false},    {"workspaceId", "..", false},
        {"workspaceId", "...", true},   {"path", scalars(4096, "\xF0\x9F\x98\x80"), true},
        {"path", scalars(4097), false}, {"path", "", false},
    };
    for (const Case& c : cases) {
        json value = development_context_params();
        value[c.key] = c.value;
        EXPECT_EQ(valid("developmentContextParams", value), c.accepted)
            << c.key << " " << c.value.dump().substr(0, 40);
    }
}

TEST(DevelopmentRequests, EachMethodWithTheFileParameters) {
    struct Case {
        const char* definition;
        const char* method;
    };
    const Case cases[] = {
        {"workspaceDevelopmentContextRequest", "workspace/semantic.developmentContext"},
        {"workspaceRustRepairContextRequest", "workspace/semantic.rustRepairContext"},
        {"workspaceSwiftPrepareRequest", "workspace/semantic.swiftPrepare"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(valid(c.definition, request(c.method, development_context_params())))
            << c.definition;
        EXPECT_FALSE(valid(c.definition,
                           request("workspace/semantic.prepare", development_context_params())))
            << c.definition;
        json params = development_context_params();
        params["serverId"] = "rust-analyzer";
        EXPECT_FALSE(valid(c.definition, request(c.method, params))) << c.definition;
    }

    EXPECT_TRUE(valid("workspaceDevelopmentTrustConfigureRequest",
                      request("workspace/developmentTrust.configure", configure_params())));
    EXPECT_FALSE(valid("workspaceDevelopmentTrustConfigureRequest",
                       request("workspace/developmentTrust.configure", trust_context())));
}

TEST(DevelopmentTrust, ContextResultAndParameters) {
    EXPECT_TRUE(
        valid("workspaceDevelopmentTrustResult", json{{"developmentTrust", trust_context()}}));
    json context = trust_context();
    context.erase("trusted");
    EXPECT_FALSE(valid("workspaceDevelopmentTrustResult", json{{"developmentTrust", context}}));
    context = trust_context();
    context["workspaceIdentity"] = scalars(128);
    EXPECT_TRUE(valid("workspaceDevelopmentTrustContext", context));
    context["workspaceIdentity"] = scalars(129);
    EXPECT_FALSE(valid("workspaceDevelopmentTrustContext", context));
    // The three keys at the top level are not a result.
    EXPECT_FALSE(valid("workspaceDevelopmentTrustResult", trust_context()));

    EXPECT_TRUE(valid("workspaceDevelopmentTrustConfigureParams", configure_params()));
    json params = configure_params();
    params.erase("workspaceId");
    EXPECT_FALSE(valid("workspaceDevelopmentTrustConfigureParams", params));
    params = configure_params();
    params["canonicalRoot"] = "";
    EXPECT_FALSE(valid("workspaceDevelopmentTrustConfigureParams", params));
    params = configure_params();
    params["trusted"] = 1;
    EXPECT_FALSE(valid("workspaceDevelopmentTrustConfigureParams", params));
}

TEST(DevelopmentRecords, ContextsReadAndParametersEncode) {
    const auto result = KAPDevelopmentContextResult::from_json(
        json{{"developmentContext", development_context("sourcekit-lsp", "swift", "swiftPM")}});
    ASSERT_TRUE(result);
    const KAPDevelopmentContext& context = result->developmentContext;
    EXPECT_EQ(context.serverId, KAPDevelopmentContextServerId::sourcekitLsp);
    EXPECT_EQ(context.languageId, KAPDevelopmentContextLanguageId::swift);
    EXPECT_EQ(context.projectKind, KAPDevelopmentContextProjectKind::swiftPM);
    EXPECT_TRUE(context.trusted);
    EXPECT_EQ(raw_value(context.projectKind), "swiftPM");
    EXPECT_FALSE(
        KAPDevelopmentContext::from_json(development_context("rust-analyzer", "swift", "cargo")));
    json empty_root = development_context("rust-analyzer", "rust", "cargo");
    empty_root["projectRoot"] = "";
    ASSERT_TRUE(KAPDevelopmentContext::from_json(empty_root));
    EXPECT_EQ(KAPDevelopmentContext::from_json(empty_root)->projectRoot, "");

    // Encoding checks no bounds, so an empty path is written and then refused by the read.
    const KAPDevelopmentContextParams empty_path{"ws", ""};
    EXPECT_EQ(empty_path.to_json(), (json{{"workspaceId", "ws"}, {"path", ""}}));
    EXPECT_FALSE(KAPDevelopmentContextParams::from_json(empty_path.to_json()));

    const KAPWorkspaceDevelopmentTrustConfigureParams configure{"ws", "/home/u/project",
                                                                "project-1", true};
    EXPECT_EQ(configure.to_json(), configure_params());
    const auto trust =
        KAPWorkspaceDevelopmentTrustResult::from_json(json{{"developmentTrust", trust_context()}});
    ASSERT_TRUE(trust);
    KAPWorkspaceDevelopmentTrustContext distrusted = trust->developmentTrust;
    distrusted.trusted = false;
    EXPECT_FALSE(distrusted == trust->developmentTrust);
    json as_number = trust_context();
    as_number["trusted"] = 1;
    EXPECT_FALSE(
        KAPWorkspaceDevelopmentTrustResult::from_json(json{{"developmentTrust", as_number}}));
}

}  // namespace
}  // namespace kesto::contract
