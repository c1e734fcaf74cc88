// Reading requests (document outline, hover, project symbols) and the hover and project-symbol
// results.

#include <string>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "editor_fixtures.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using namespace fixtures;
using test_support::valid;

json hover_result() {
    return {{"serverId", "rust-analyzer"},
            {"sessionGeneration", 1},
            {"truncated", false},
            {"overlayGeneration", 0},
            {"path", "src/lib.rs"},
            {"revision", buffer_revision(2)},
            {"range", range()},
            {"contents", json::array({{{"language", "rust"}, {"text", "fn main()"}}})}};
}

json project_symbol() {
    return {{"name", "Vec"},
            {"kind", "struct"},
            {"detail", nullptr},
            {"location", {{"path", "src/vec.rs"}, {"range", range()}}},
            {"selectionRange", range()}};
}

json reading_symbols_result(json symbols) {
    return {{"serverId", "sourcekit-lsp"},  {"sessionGeneration", 3}, {"truncated", false},
            {"overlayGeneration", 1},       {"projectRoot", "/p"},    {"incomplete", false},
            {"symbols", std::move(symbols)}};
}

json reading_params() {
    return {{"workspaceId", "ws"},
            {"path", "src/lib.rs"},
            {"expectedRevision", buffer_revision(2)},
            {"overlayGeneration", 0},
            {"automatic", true}};
}

json symbols_params(json query) {
    return {{"workspaceId", "ws"},
            {"anchorPath", "src/lib.rs"},
            {"overlayGeneration", 0},
            {"query", std::move(query)},
            {"limit", 50}};
}

TEST(HoverResult, RangeContentsAndServer) {
    EXPECT_TRUE(valid("hoverResult", hover_result()));
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"range", nullptr, true},
        {"range", json::object(), false},
        {"contents", json::array(), true},
        {"contents", json::array({{{"language", nullptr}, {"text", ""}}}), true},
        {"contents", json::array({{{"text", "t"}}}), false},
        {"contents", json::array({{{"language", "rust"}}}), false},
        {"contents", json::array({{{"language", scalars(64)}, {"text", scalars(16384)}}}), true},
        {"contents", json::array({{{"language", scalars(65)}, {"text", ""}}}), false},
        {"contents", json::array({{{"language", nullptr}, {"text", scalars(16385)}}}), false},
        {"contents", json::array({{{"language", nullptr}, {"text", ""}, {"kind", "md"}}}), false},
        {"serverId", "clangd", false},
        {"revision", json{{"kind", "buffer"}, {"value", 2}}, false},
        {"sessionGeneration", 0, false},
        {"path", "", false},
    };
    for (const Case& c : cases) {
        json value = hover_result();
        value[c.key] = c.value;
        EXPECT_EQ(valid("hoverResult", value), c.accepted)
            << c.key << " " << c.value.dump().substr(0, 60);
    }
    json value = hover_result();
    value.erase("range");
    EXPECT_FALSE(valid("hoverResult", value));
    // No item limit on the sections.
    value = hover_result();
    for (int i = 0; i < 1000; ++i)
        value["contents"].push_back({{"language", nullptr}, {"text", ""}});
    EXPECT_TRUE(valid("hoverResult", value));
}

TEST(WorkspaceSymbolsResult, SymbolsAndRoot) {
    EXPECT_TRUE(
        valid("workspaceSymbolsResult", reading_symbols_result(json::array({project_symbol()}))));
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"name", "", true},
        {"kind", "", true},
        {"kind", "anything at all", true},
        {"kind", scalars(257), false},
        {"detail", "", true},
        {"detail", scalars(1025), false},
        {"location", json{{"path", ""}, {"range", range()}}, false},
        {"location", json{{"path", "a"}}, false},
        {"location", json{{"path", "a"}, {"range", range()}, {"line", 1}}, false},
        {"selectionRange", nullptr, false},
    };
    for (const Case& c : cases) {
        json symbol = project_symbol();
        symbol[c.key] = c.value;
        EXPECT_EQ(valid("workspaceSymbolsResult", reading_symbols_result(json::array({symbol}))),
                  c.accepted)
            << c.key << " " << c.value.dump().substr(0, 60);
    }
    json result = reading_symbols_result(json::array());
    result["projectRoot"] = "";
    EXPECT_TRUE(valid("workspaceSymbolsResult", result));
    result["projectRoot"] = scalars(4097);
    EXPECT_FALSE(valid("workspaceSymbolsResult", result));

    json many = json::array();
    for (int i = 0; i < 200; ++i) many.push_back(project_symbol());
    EXPECT_TRUE(valid("workspaceSymbolsResult", reading_symbols_result(many)));
    many.push_back(project_symbol());
    EXPECT_FALSE(valid("workspaceSymbolsResult", reading_symbols_result(many)));
}

TEST(WorkspaceSymbolsRequest, QueryHoldsSomethingBesideWhiteSpace) {
    struct Case {
        std::string query;
        bool accepted;
    };
    const Case cases[] = {
        {"   ", false},
        {" a ", true},
        {"", false},
        // Tab, line feed, no-break space, ideographic space, byte order mark, line separator.
        {"\t\n\xC2\xA0\xE3\x80\x80\xEF\xBB\xBF\xE2\x80\xA8", false},
        {"\t\n\xC2\xA0"
         "x"
         "\xE3\x80\x80",
         true},
        // U+200B (zero width space) is not in the white-space set.
        {"\xE2\x80\x8B", true},
        {scalars(128, "\xC3\xA9"), true},
        {scalars(129), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid("workspaceSemanticWorkspaceSymbolsRequest",
                        request("workspace/semantic.workspaceSymbols", symbols_params(c.query))),
                  c.accepted)
            << json(c.query).dump();
    }
    for (const json& limit : {json(0), json(201), json(20.5)}) {
        json params = symbols_params("Vec");
        params["limit"] = limit;
        EXPECT_FALSE(valid("workspaceSemanticWorkspaceSymbolsRequest",
                           request("workspace/semantic.workspaceSymbols", params)))
            << limit.dump();
    }
    for (const json& limit : {json(1), json(200)}) {
        json params = symbols_params("Vec");
        params["limit"] = limit;
        EXPECT_TRUE(valid("workspaceSemanticWorkspaceSymbolsRequest",
                          request("workspace/semantic.workspaceSymbols", params)))
            << limit.dump();
    }
    json params = symbols_params("Vec");
    params["path"] = "src/lib.rs";
    EXPECT_FALSE(valid("workspaceSemanticWorkspaceSymbolsRequest",
                       request("workspace/semantic.workspaceSymbols", params)));
}

TEST(ReadingRequests, OutlineAndHoverParameters) {
    EXPECT_TRUE(valid("workspaceSemanticDocumentSymbolsRequest",
                      request("workspace/semantic.documentSymbols", reading_params())));
    json hover = reading_params();
    hover["position"] = {{"line", 3}, {"character", 0}};
    EXPECT_TRUE(valid("workspaceSemanticHoverRequest", request("workspace/semantic.hover", hover)));
    // The outline takes no position, the hover needs one.
    EXPECT_FALSE(valid("workspaceSemanticDocumentSymbolsRequest",
                       request("workspace/semantic.documentSymbols", hover)));
    EXPECT_FALSE(valid("workspaceSemanticHoverRequest",
                       request("workspace/semantic.hover", reading_params())));
    EXPECT_FALSE(valid("workspaceSemanticHoverRequest",
                       request("workspace/semantic.documentSymbols", hover)));

    for (const char* key :
         {"workspaceId", "path", "expectedRevision", "overlayGeneration", "automatic"}) {
        json params = reading_params();
        params.erase(key);
        EXPECT_FALSE(valid("workspaceSemanticDocumentSymbolsRequest",
                           request("workspace/semantic.documentSymbols", params)))
            << key;
    }
    json params = reading_params();
    params["automatic"] = "yes";
    EXPECT_FALSE(valid("workspaceSemanticDocumentSymbolsRequest",
                       request("workspace/semantic.documentSymbols", params)));
    params = reading_params();
    params["expectedRevision"] = json{{"kind", "buffer"}, {"value", 2}};
    EXPECT_FALSE(valid("workspaceSemanticDocumentSymbolsRequest",
                       request("workspace/semantic.documentSymbols", params)));
}

}  // namespace
}  // namespace kesto::contract
