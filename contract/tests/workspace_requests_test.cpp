// Workspace requests: open, overlay, search, references and the language-server requests.

#include <string>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using nlohmann::json;
using test_support::request;
using test_support::valid;

struct Change {
    const char* key;
    json value;
    bool accepted;
};

// Applies each change to the params of a valid request and checks the definition's answer.
void expect_changes(const char* definition, const std::string& method, const json& params,
                    std::initializer_list<Change> changes) {
    ASSERT_TRUE(valid(definition, request(method, params))) << definition;
    EXPECT_TRUE(KAPContract::validate(request(method, params))) << definition;
    for (const Change& change : changes) {
        json changed = params;
        changed[change.key] = change.value;
        EXPECT_EQ(valid(definition, request(method, changed)), change.accepted)
            << definition << " " << change.key << " " << change.value.dump();
    }
}

TEST(WorkspaceOpen, Parameters) {
    const json params = {{"workspaceId", "ws"},
                         {"displayName", ""},
                         {"rootUri", "file:///"},
                         {"agentAccessMode", "readOnlyByDefault"},
                         {"agentMutationCapabilities", {"replaceText", "createFile", "deleteFile"}},
                         {"grant", {{"kind", "nativePath"}}},
                         {"caseSensitivity", "sensitive"},
                         {"pathSeparator", "/"}};
    expect_changes(
        "workspaceOpenRequest", "workspace/open", params,
        {{"rootUri", "/home/u/project", false},
         {"rootUri", "http://x", false},
         {"rootUri", "file://host/share", true},
         {"agentAccessMode", "readWrite", false},
         {"agentMutationCapabilities", {"createFile", "replaceText", "deleteFile"}, false},
         {"agentMutationCapabilities", {"replaceText", "createFile"}, false},
         {"agentMutationCapabilities",
          {"replaceText", "createFile", "deleteFile", "renameFile"},
          false},
         {"pathSeparator", "\\", false},
         {"caseSensitivity", "Sensitive", false},
         {"policy", json::object(), true},
         {"policy", json::array(), false},
         {"grant", {{"kind", "securityScopedBookmark"}}, false},
         {"trusted", true, false}});
}

TEST(OverlayUpdate, ParametersAndDocuments) {
    const json params = {{"workspaceId", "ws"},       {"generation", 1},
                         {"baseGeneration", nullptr}, {"mode", "replace"},
                         {"upserts", json::array()},  {"removes", json::array()}};
    expect_changes("overlayUpdateRequest", "workspace/overlay.update", params,
                   {{"generation", 0, false},
                    {"baseGeneration", 0, true},
                    {"baseGeneration", -1, false},
                    {"mode", "patch", false},
                    {"removes", {""}, true},
                    {"removes", {1}, false},
                    {"upserts", {{{"path", "a"}, {"bufferRevision", 0}, {"content", ""}}}, true},
                    {"upserts", {{{"path", ""}, {"bufferRevision", 0}, {"content", ""}}}, false}});

    const json document = {{"path", "a.rs"}, {"bufferRevision", 0}, {"content", ""}};
    EXPECT_TRUE(valid("overlayDocument", document));
    for (const Change& change :
         {Change{"bufferRevision", -1, false}, Change{"languageId", nullptr, false},
          Change{"languageId", "rust", true}, Change{"path", "", false}}) {
        json changed = document;
        changed[change.key] = change.value;
        EXPECT_EQ(valid("overlayDocument", changed), change.accepted) << change.key;
    }
}

TEST(Search, FileAndContentSearch) {
    const json file = {
        {"workspaceId", "ws"}, {"query", ""}, {"limit", 100}, {"includeHidden", false}};
    expect_changes("workspaceFileSearchRequest", "workspace/file.search", file,
                   {{"query", std::string(256, 'q'), true},
                    {"query", std::string(257, 'q'), false},
                    {"limit", 101, false},
                    {"includeGitIgnored", true, true},
                    {"mode", "regex", false}});
    json without_hidden = file;
    without_hidden.erase("includeHidden");
    EXPECT_FALSE(
        valid("workspaceFileSearchRequest", request("workspace/file.search", without_hidden)));

    json globs = json::array();
    for (int i = 0; i < 16; ++i) globs.push_back("*.rs");
    json too_many = globs;
    too_many.push_back("*.c");
    const json content = {
        {"workspaceId", "ws"}, {"query", "fn"}, {"limit", 1000}, {"includeHidden", true}};
    expect_changes("workspaceContentSearchRequest", "workspace/content.search", content,
                   {{"limit", 1001, false},
                    {"includeGlobs", globs, true},
                    {"excludeGlobs", too_many, false},
                    {"includeGlobs", {""}, false},
                    {"caseMode", "smart", true},
                    {"mode", "Regex", false},
                    {"path", "", false},
                    {"wholeWord", "yes", false}});
    EXPECT_TRUE(valid("workspaceSearchMode", "literal"));
    EXPECT_FALSE(valid("workspaceSearchCaseMode", "Smart"));
}

TEST(References, ResolveParameters) {
    const json params = {{"workspaceId", "ws"}, {"reference", "src/a.rs:10"}};
    expect_changes("workspaceReferenceResolveRequest", "workspace/reference.resolve", params,
                   {{"limit", 1, true},
                    {"limit", 50, true},
                    {"limit", 0, false},
                    {"limit", 51, false},
                    {"reference", std::string(1024, 'r'), true},
                    {"reference", std::string(1025, 'r'), false}});
}

TEST(LanguageServers, StatusConfigureAndQueries) {
    const json context = {{"workspaceId", "ws"}, {"path", std::string(4096, 'p')}};
    EXPECT_TRUE(valid("developmentContextParams", context));
    EXPECT_FALSE(valid("developmentContextParams", json{{"workspaceId", ".."}, {"path", "a"}}));
    EXPECT_TRUE(
        valid("workspaceSemanticStatusRequest", request("workspace/semantic.status", context)));
    EXPECT_TRUE(
        valid("workspaceSemanticPrepareRequest", request("workspace/semantic.prepare", context)));
    EXPECT_FALSE(
        valid("workspaceSemanticStatusRequest", request("workspace/semantic.prepare", context)));

    const json configure = {
        {"workspaceId", "ws"}, {"serverId", "rust-analyzer"}, {"enabled", true}};
    expect_changes("workspaceSemanticServerConfigureRequest", "workspace/semantic.server.configure",
                   configure,
                   {{"managedVersion", "1.2.3", true},
                    {"managedVersion", "1.2 3", false},
                    {"managedVersion", nullptr, false},
                    {"serverId", "Rust", false}});

    const json query = {
        {"workspaceId", "ws"}, {"path", "src/a.rs"}, {"position", {{"line", 3}, {"character", 4}}}};
    for (const char* method :
         {"workspace/semantic.definition", "workspace/semantic.references",
          "workspace/semantic.implementations", "workspace/semantic.callHierarchy"}) {
        EXPECT_TRUE(valid("workspaceSemanticQueryRequest", request(method, query))) << method;
    }
    EXPECT_FALSE(
        valid("workspaceSemanticQueryRequest", request("workspace/semantic.hover", query)));
    expect_changes("workspaceSemanticQueryRequest", "workspace/semantic.references", query,
                   {{"includeDeclaration", "true", false},
                    {"includeDeclaration", false, true},
                    {"path", std::string(4097, 'p'), false}});
}

}  // namespace
}  // namespace kesto::contract
