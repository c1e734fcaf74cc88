#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kesto-agent/server/server.h"
#include "kesto-agent/tests/support/server_services.h"
#include "kesto-core/testing/fake_core_runtime.h"
#include "kesto-protocol/rpc.h"
#include "kesto-workspace/workspace_backend_factory.h"

namespace kesto::agent::server {
namespace {

using core::CoreError;
using core::CoreResult;
using core::test_support::error_of;
using nlohmann::json;
using workspace::WorkspaceError;
using workspace::WorkspaceResult;

// A backend that only knows its identity; the workspace handlers never ask it anything.
class IdentityBackend final : public core::test_support::FakeWorkspaceBackend {
  public:
    using FakeWorkspaceBackend::FakeWorkspaceBackend;

  protected:
    support::Unexpected<WorkspaceError> refuse(std::string_view) override {
        ADD_FAILURE() << "the workspace handlers asked the backend directly";
        return support::unexpected(WorkspaceError{});
    }
};

// Opens an IdentityBackend, or fails with `failure`; keeps only a weak reference to what it
// opened, so a test can see the backend released.
class FakeFactory final : public workspace::WorkspaceBackendFactory {
  public:
    std::vector<std::filesystem::path> roots;
    std::optional<WorkspaceError> failure;
    std::weak_ptr<workspace::WorkspaceBackend> opened;
    std::optional<protocol::WorkspacePolicy> policy;

    WorkspaceResult<std::shared_ptr<workspace::WorkspaceBackend>> open_local(
        const protocol::WorkspaceOpenParams& params, const std::filesystem::path& root) override {
        roots.push_back(root);
        policy = params.policy;
        if (failure) return support::unexpected(*failure);
        auto backend = std::make_shared<IdentityBackend>(params.workspace_id);
        opened = backend;
        return backend;
    }
};

class WorkspaceRequestsFakeRuntime final : public core::test_support::FakeCoreRuntime {
  public:
    std::vector<std::string> calls;
    std::optional<CoreError> refusal;
    std::shared_ptr<workspace::WorkspaceBackend> added;
    bool keep_added = true;
    std::optional<protocol::OverlayUpdateParams> overlay;
    protocol::OverlayUpdateResult overlay_result;
    protocol::ReferenceResolveResult resolve_result;

    CoreResult<void> try_add_workspace(
        std::shared_ptr<workspace::WorkspaceBackend> backend) override {
        calls.push_back("try_add_workspace " + backend->workspace_id());
        if (refusal) return support::unexpected(*refusal);
        if (keep_added) added = std::move(backend);
        return {};
    }
    void close_workspace(std::string_view workspace_id) override {
        calls.push_back("close_workspace " + std::string(workspace_id));
    }
    CoreResult<protocol::OverlayUpdateResult> update_overlay(
        protocol::OverlayUpdateParams params) override {
        calls.push_back("update_overlay " + params.workspace_id);
        overlay = std::move(params);
        if (refusal) return support::unexpected(*refusal);
        return overlay_result;
    }
    CoreResult<protocol::ReferenceResolveResult> resolve_workspace_reference(
        protocol::WorkspaceReferenceResolveParams params) override {
        calls.push_back("resolve_workspace_reference " + params.workspace_id + " " +
                        params.reference + " " + std::to_string(params.limit));
        if (refusal) return support::unexpected(*refusal);
        return resolve_result;
    }

  protected:
    void on_default_call(std::string_view) override {
        ADD_FAILURE() << "the workspace handlers called an unrelated runtime operation";
    }
};

struct WorkspaceRequestsFixture {
    std::shared_ptr<WorkspaceRequestsFakeRuntime> runtime =
        std::make_shared<WorkspaceRequestsFakeRuntime>();
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    ServerState state{test_support::server_services(runtime, factory)};

    WorkspaceRequestsFixture() { state.lifecycle.state = protocol::LifecycleState::Ready; }

    std::string call(std::string method, json params) {
        protocol::RpcRequest request{"2.0", "r1", std::move(method), std::move(params)};
        auto response = dispatch_request(std::move(request), state, nullptr, nullptr,
                                         support::CancellationToken::none());
        return protocol::RpcMessage::encode(response).value();
    }
};

json open_params(std::string root_uri = "file:///srv/work/project") {
    return {{"workspaceId", "w1"},
            {"displayName", "Project"},
            {"rootUri", std::move(root_uri)},
            {"agentAccessMode", "readOnlyByDefault"},
            {"agentMutationCapabilities", {"replaceText", "createFile", "deleteFile"}},
            {"grant", {{"kind", "nativePath"}}},
            {"policy", {{"respectGitIgnore", false}, {"excludeGlobs", {"*.log"}}}},
            {"caseSensitivity", "sensitive"},
            {"pathSeparator", "/"}};
}

std::string workspace_requests_error(int code, std::string_view message,
                                     std::optional<json> data = std::nullopt) {
    json body = {{"code", code}, {"message", message}};
    if (data) body["data"] = *data;
    return json{{"jsonrpc", "2.0"}, {"id", "r1"}, {"error", body}}.dump();
}

std::string workspace_requests_invalid_params(std::string_view reason,
                                              std::string_view code = "invalidParams") {
    return workspace_requests_error(-32602, "Invalid params",
                                    json{{"reason", reason}, {"reasonCode", code}});
}

constexpr std::string_view kOpened =
    R"({"id":"r1","jsonrpc":"2.0","result":{"agentAccessMode":"readOnlyByDefault",)"
    R"("agentMutationCapabilities":["replaceText","createFile","deleteFile"],"backend":"localFs",)"
    R"("grantKind":"nativePath","overlayGeneration":0,"workspaceId":"w1"}})";

TEST(WorkspaceOpen, OpensTheBackendOnTheRootPathAndRegistersIt) {
    WorkspaceRequestsFixture fixture;
    EXPECT_EQ(fixture.call("workspace/open", open_params()), kOpened);
    EXPECT_EQ(fixture.factory->roots, std::vector<std::filesystem::path>{"/srv/work/project"});
    ASSERT_TRUE(fixture.factory->policy);
    EXPECT_FALSE(fixture.factory->policy->respect_git_ignore);
    EXPECT_EQ(fixture.factory->policy->exclude_globs, std::vector<std::string>{"*.log"});
    EXPECT_EQ(fixture.runtime->calls, std::vector<std::string>{"try_add_workspace w1"});
    EXPECT_EQ(fixture.runtime->added, fixture.factory->opened.lock());
}

TEST(WorkspaceOpen, RootUrisThatNameALocalFolderBecomeItsAbsolutePath) {
    const struct {
        const char* uri;
        const char* path;
    } cases[] = {
        {"file:///srv/work/my%20project", "/srv/work/my project"},
        {"file://localhost/srv/work", "/srv/work"},
        {"FILE://LocalHost/srv/work", "/srv/work"},
        {"file:/srv/work", "/srv/work"},
        {"file:///srv/work/../other/./x", "/srv/other/x"},
        {"file:///srv/work/%2e%2e/other", "/srv/other"},
        {"file:///srv/work?query#fragment", "/srv/work"},
        {"file:///srv/%E6%97%A5", "/srv/\xE6\x97\xA5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        WorkspaceRequestsFixture fixture;
        EXPECT_EQ(fixture.call("workspace/open", open_params(c.uri)), kOpened);
        EXPECT_EQ(fixture.factory->roots, std::vector<std::filesystem::path>{c.path});
    }
}

TEST(WorkspaceOpen, RootUrisThatAreNotLocalFileUrlsAreRefusedWithoutOpening) {
    for (const char* uri :
         {"https://example.com/srv/work", "file://example.com/srv/work",
          "file://127.0.0.1/srv/work", "file://[::1]/srv/work", "file:work", "file://", "/srv/work",
          "", "file:///srv/%zz", "file:///srv/%2", "file:///srv/a%00b"}) {
        SCOPED_TRACE(uri);
        WorkspaceRequestsFixture fixture;
        EXPECT_EQ(fixture.call("workspace/open", open_params(uri)),
                  workspace_requests_error(-32013, "Invalid file root URI"));
        EXPECT_TRUE(fixture.factory->roots.empty());
        EXPECT_TRUE(fixture.runtime->calls.empty());
    }
}

TEST(WorkspaceOpen, ChecksRunInOrderAndRefuseBeforeAnythingIsOpened) {
    auto with = [](auto edit) {
        json params = open_params();
        edit(params);
        return params;
    };
    const std::string mutation_set = workspace_requests_invalid_params(
        "agentMutationCapabilities must declare the supported mutation set");
    const struct {
        const char* name;
        json params;
        std::string answer;
    } cases[] = {
        {"workspace id .", with([](json& p) { p["workspaceId"] = "."; }),
         workspace_requests_invalid_params("workspaceId must be a valid durable identifier")},
        {"reordered", with([](json& p) {
             p["agentMutationCapabilities"] = {"createFile", "replaceText", "deleteFile"};
         }),
         mutation_set},
        {"repeated", with([](json& p) {
             p["agentMutationCapabilities"] = {"replaceText", "replaceText", "deleteFile"};
         }),
         mutation_set},
        {"two of three", with([](json& p) {
             p["agentMutationCapabilities"] = {"replaceText", "createFile"};
         }),
         mutation_set},
        {"mutation set before grant", with([](json& p) {
             p["agentMutationCapabilities"] = json::array();
             p["grant"] = {{"kind", "sandboxInherited"}};
         }),
         mutation_set},
        {"bookmark grant", with([](json& p) {
             p["grant"] = {{"kind", "securityScopedBookmark"}, {"bookmarkBase64", "AAAA"}};
         }),
         workspace_requests_error(
             -32002,
             "Only nativePath workspaces with run-scoped text mutation are enabled in this build",
             json{{"grantKind", "securityScopedBookmark"}})},
        {"inherited grant before root uri", with([](json& p) {
             p["grant"] = {{"kind", "sandboxInherited"}};
             p["rootUri"] = "https://example.com/";
         }),
         workspace_requests_error(
             -32002,
             "Only nativePath workspaces with run-scoped text mutation are enabled in this build",
             json{{"grantKind", "sandboxInherited"}})},
        {"null params", nullptr,
         workspace_requests_error(
             -32602, "Invalid params",
             json{{"reason", "invalid type: null, expected struct WorkspaceOpenParams"}})},
        {"unknown key", with([](json& p) { p["extra"] = 1; }),
         workspace_requests_error(
             -32602, "Invalid params",
             json{{"reason",
                   "unknown field `extra`, expected one of `workspaceId`, `displayName`, "
                   "`rootUri`, `agentAccessMode`, `agentMutationCapabilities`, `grant`, "
                   "`policy`, `caseSensitivity`, `pathSeparator`"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkspaceRequestsFixture fixture;
        EXPECT_EQ(fixture.call("workspace/open", c.params), c.answer);
        EXPECT_TRUE(fixture.factory->roots.empty());
        EXPECT_TRUE(fixture.runtime->calls.empty());
    }
}

TEST(WorkspaceOpen, ABackendThatCannotOpenIsAnsweredByTheWorkspaceErrorTable) {
    WorkspaceRequestsFixture fixture;
    WorkspaceError not_a_folder;
    not_a_folder.kind = WorkspaceError::Kind::InvalidPath;
    fixture.factory->failure = not_a_folder;
    EXPECT_EQ(
        fixture.call("workspace/open", open_params()),
        workspace_requests_error(-32002, "Invalid workspace path", json{{"category", "path"}}));
    EXPECT_TRUE(fixture.runtime->calls.empty());
}

TEST(WorkspaceOpen, WithTheUnavailableFactoryTheRootIsUnavailable) {
    auto runtime = std::make_shared<WorkspaceRequestsFakeRuntime>();
    ServerState state{test_support::server_services(runtime)};
    state.lifecycle.state = protocol::LifecycleState::Ready;
    auto response =
        dispatch_request(protocol::RpcRequest{"2.0", "r1", "workspace/open", open_params()}, state,
                         nullptr, nullptr, support::CancellationToken::none());
    EXPECT_EQ(protocol::RpcMessage::encode(response).value(),
              workspace_requests_error(-32013, "Workspace grant unavailable",
                                       json{{"category", "grant"}}));
    EXPECT_TRUE(runtime->calls.empty());
}

TEST(WorkspaceOpen, ARefusedRegistrationIsMappedAndReleasesTheBackend) {
    WorkspaceRequestsFixture fixture;
    CoreError pending;
    pending.kind = CoreError::Kind::SessionStore;
    pending.session_store.kind = store::SessionStoreError::Kind::WriterBusy;
    fixture.runtime->refusal = pending;
    EXPECT_EQ(
        fixture.call("workspace/open", open_params()),
        workspace_requests_error(-32010, "Conversation storage is in use by another Kesto process",
                                 json{{"category", "sessionStore"}, {"reason", "writerBusy"}}));
    EXPECT_EQ(fixture.runtime->calls, std::vector<std::string>{"try_add_workspace w1"});
    EXPECT_TRUE(fixture.factory->opened.expired());
}

TEST(WorkspaceClose, AnswersAnEmptyObjectForAnyDurableIdentifier) {
    WorkspaceRequestsFixture fixture;
    EXPECT_EQ(fixture.call("workspace/close", {{"workspaceId", "never-opened"}}),
              R"({"id":"r1","jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(fixture.runtime->calls, std::vector<std::string>{"close_workspace never-opened"});

    EXPECT_EQ(fixture.call("workspace/close", {{"workspaceId", ".."}}),
              workspace_requests_invalid_params("workspaceId must be a valid durable identifier"));
    EXPECT_EQ(fixture.call("workspace/close", json::array()),
              workspace_requests_error(
                  -32602, "Invalid params",
                  json{{"reason", "invalid length 0, expected struct IdParams with 1 element"}}));
    EXPECT_EQ(fixture.runtime->calls.size(), 1u);
}

TEST(OverlayUpdate, HandsTheRecordToTheRuntimeAndWritesItsResult) {
    WorkspaceRequestsFixture fixture;
    fixture.runtime->overlay_result = {7, 2};
    EXPECT_EQ(fixture.call("workspace/overlay.update",
                           {{"workspaceId", "w1"},
                            {"generation", 7},
                            {"baseGeneration", 6},
                            {"mode", "delta"},
                            {"upserts",
                             {{{"path", "src/a.rs"}, {"bufferRevision", 3}, {"content", "fn a"}}}},
                            {"removes", {"src/b.rs"}}}),
              R"({"id":"r1","jsonrpc":"2.0","result":{"acceptedGeneration":7,"documentCount":2}})");
    ASSERT_TRUE(fixture.runtime->overlay);
    EXPECT_EQ(fixture.runtime->overlay->base_generation, std::optional<std::uint64_t>(6));
    EXPECT_EQ(fixture.runtime->overlay->upserts.at(0).content, "fn a");
    EXPECT_EQ(fixture.runtime->overlay->removes, std::vector<std::string>{"src/b.rs"});
}

// Only the identifier is checked here: the paths are the workspace backend's to refuse.
TEST(OverlayUpdate, OnlyABadIdentifierIsRefusedBeforeTheRuntime) {
    auto update = [](std::string workspace_id) {
        return json{{"workspaceId", std::move(workspace_id)},
                    {"generation", 1},
                    {"mode", "replace"},
                    {"upserts", {{{"path", "../x"}, {"bufferRevision", 1}, {"content", ""}}}},
                    {"removes", {"/etc/passwd"}}};
    };
    WorkspaceRequestsFixture refused;
    EXPECT_EQ(refused.call("workspace/overlay.update", update("..")),
              workspace_requests_invalid_params("workspaceId must be a valid durable identifier"));
    EXPECT_TRUE(refused.runtime->calls.empty());

    WorkspaceRequestsFixture passed;
    passed.runtime->overlay_result = {1, 1};
    EXPECT_EQ(passed.call("workspace/overlay.update", update("w1")),
              R"({"id":"r1","jsonrpc":"2.0","result":{"acceptedGeneration":1,"documentCount":1}})");
    ASSERT_TRUE(passed.runtime->overlay);
    EXPECT_EQ(passed.runtime->overlay->upserts.at(0).path, "../x");
    EXPECT_EQ(passed.runtime->overlay->removes, std::vector<std::string>{"/etc/passwd"});
}

TEST(OverlayUpdate, AGenerationMismatchIsMappedWithBothGenerations) {
    WorkspaceRequestsFixture fixture;
    CoreError mismatch = error_of(CoreError::Kind::OverlayGenerationMismatch);
    mismatch.expected_generation = 4;
    mismatch.actual_generation = 5;
    fixture.runtime->refusal = mismatch;
    EXPECT_EQ(
        fixture.call(
            "workspace/overlay.update",
            {{"workspaceId", "w1"}, {"generation", 4}, {"baseGeneration", 3}, {"mode", "delta"}}),
        workspace_requests_error(-32014, "Overlay generation mismatch",
                                 json{{"actual", 5}, {"expected", 4}}));
}

TEST(ReferenceResolve, AnswersTheCandidatesOrTheMappedError) {
    WorkspaceRequestsFixture fixture;
    fixture.runtime->resolve_result.candidates = {
        {"src/main.rs", protocol::CodeReferenceMatchKind::Exact}};
    fixture.runtime->resolve_result.files_scanned = 12;
    EXPECT_EQ(fixture.call("workspace/reference.resolve",
                           {{"workspaceId", "w1"}, {"reference", "main.rs:3"}}),
              R"({"id":"r1","jsonrpc":"2.0","result":{"candidates":[{"matchKind":"exact",)"
              R"("path":"src/main.rs"}],"filesScanned":12,"truncated":false}})");
    EXPECT_EQ(fixture.runtime->calls,
              std::vector<std::string>{"resolve_workspace_reference w1 main.rs:3 20"});

    fixture.runtime->refusal = core::workspace_not_found("w1");
    EXPECT_EQ(fixture.call("workspace/reference.resolve",
                           {{"workspaceId", "w1"}, {"reference", "x"}, {"limit", 3}}),
              workspace_requests_error(-32008, "Workspace closed"));
    EXPECT_EQ(
        fixture.call("workspace/reference.resolve", {{"workspaceId", "."}, {"reference", "x"}}),
        workspace_requests_invalid_params("workspaceId must be a valid durable identifier"));
    EXPECT_EQ(fixture.runtime->calls.size(), 2u);
}

}  // namespace
}  // namespace kesto::agent::server
