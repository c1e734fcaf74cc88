#include "kesto-agent/server/handshake.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-agent/error_mapping.h"
#include "kesto-language-service/server_registry.h"
#include "kesto-protocol/common.h"
#include "kesto-protocol/handshake.h"
#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/responses.h"
#include "kesto-protocol/run.h"
#include "kesto-protocol/semantic_results.h"

namespace kesto::agent::server {

namespace {

using nlohmann::json;
using protocol::LifecycleState;
using protocol::RpcMessage;
using protocol::SemanticServerDescriptor;
namespace rpc = protocol::rpc;

constexpr std::string_view kInitializeRefused =
    "Initialize is not valid in the current lifecycle state";

json strings(std::initializer_list<std::string_view> items) {
    json array = json::array();
    for (std::string_view item : items) array.push_back(item);
    return array;
}

// The language servers the agent core knows, as the language service's registry lists them.
std::vector<SemanticServerDescriptor> semantic_server_descriptors() {
    std::vector<SemanticServerDescriptor> descriptors;
    for (const auto& entry : lsp::server_registry()) {
        std::vector<std::string> language_ids(entry.language_ids.begin(), entry.language_ids.end());
        descriptors.push_back({std::string(lsp::server_id_name(entry.id)),
                               std::string(entry.display_name), std::move(language_ids),
                               entry.managed_install_supported});
    }
    return descriptors;
}

json semantic_navigation() {
    const auto descriptors = semantic_server_descriptors();
    std::vector<std::string> languages;
    json servers = json::array();
    for (const auto& d : descriptors) {
        languages.insert(languages.end(), d.language_ids.begin(), d.language_ids.end());
        servers.push_back(d.to_json_value());
    }
    std::sort(languages.begin(), languages.end());
    languages.erase(std::unique(languages.begin(), languages.end()), languages.end());

    json object = {
        {"languages", languages},
        {"servers", std::move(servers)},
        {"readingLanguages", strings({"rust", "swift"})},
        {"rustDependencyRepairContext", true},
        {"editorDevelopment", true},
        {"developmentLanguages", strings({"rust", "swift"})},
        {"workspaceDevelopmentTrust", true},
    };
    for (std::string_view feature :
         {"definition", "references", "implementations", "callHierarchy", "completion",
          "completionResolve", "signatureHelp", "formatting", "diagnostics", "checkCancellation",
          "documentSymbols", "hover", "workspaceSymbols", "prewarm", "overlaySync", "cancellation",
          "textSearchFallback"}) {
        object[std::string(feature)] = true;
    }
    return object;
}

// The same for every handshake: nothing the client announces changes it.
json agent_capabilities() {
    return {
        {"streaming", true},
        {"plainTextResults", true},
        {"exploration",
         {{"maxConcurrent", 8},
          {"maxBatchChildren", 16},
          {"readOnly", true},
          {"recursive", false},
          {"defaultTranscript", true},
          {"liveProgress", true}}},
        {"modelApiTypes", strings({"openai", "openaiResponses", "anthropic"})},
        {"modelAuthenticationModes", strings({"apiKey", "oauth"})},
        {"builtInModelProviders",
         {{"orvanel",
           {{"endpoint", protocol::kOrvanelGatewayBaseUrl},
            {"apiTypes", strings({"openaiResponses", "anthropic"})},
            {"authenticationModes", strings({"apiKey", "oauth"})}}}}},
        {"workspaceBackends", strings({"localFs"})},
        {"workspaceGrantKinds", strings({"nativePath"})},
        {"workspaceFileSearch", {{"fuzzy", true}, {"cancellation", true}, {"maxResults", 100}}},
        {"workspaceContentSearch",
         {{"literal", true},
          {"regex", true},
          {"caseModes", true},
          {"wholeWord", true},
          {"pathFilters", true},
          {"smartCase", true},
          {"cancellation", true},
          {"maxResults", 1000}}},
        {"workspaceReferenceResolution", true},
        {"semanticNavigation", semantic_navigation()},
        {"queryRevision",
         {{"appendOnly", true}, {"preservesStartingContext", true}, {"truncatesSuffix", true}}},
        {"runContinuation",
         {{"latestRunRuntimeNoticeOnly", true},
          {"preservesCompletedObservations", true},
          {"typedControl", true},
          {"coreOwnedContent", true}}},
        {"answerPreferences",
         {{"evidenceDepth", strings({"quick", "balanced", "deep"})},
          {"verbosity", strings({"concise", "balanced", "detailed"})},
          {"register", strings({"adaptive", "plain", "technical"})},
          {"visualization", strings({"automatic", "prefer", "avoid"})}}},
        {"workspaceAgentAccess",
         {{"defaultMode", "readOnly"},
          {"runScopedTextMutation", true},
          {"mutationCapabilities", strings({"replaceText", "createFile", "deleteFile"})}}},
        {"sessionStore",
         {{"owner", "core"},
          {"format", "jsonl"},
          {"storageVersion", 12},
          {"eventSchemaVersion", 14},
          {"sessionFork", true},
          {"sideQuestions", true}}},
        {"imageInput",
         {{"transport", "inlineBase64"},
          {"formats", strings({"image/png", "image/jpeg"})},
          {"maximumCount", 4},
          {"maximumTotalBytes", 10'485'760}}},
        {"bufferOverlay", {{"fullText", true}, {"replace", true}, {"delta", true}}},
    };
}

// A failed handshake rejects the lifecycle only while it is still New.
void reject_if_new(ServerState& state) {
    std::unique_lock guard(state.lock);
    if (state.lifecycle.state == LifecycleState::New) {
        state.lifecycle.state = LifecycleState::Rejected;
    }
}

RpcMessage initialize_refused(std::string id) {
    return rpc::error_response(std::move(id), -32010, kInitializeRefused, std::nullopt);
}

}  // namespace

RpcMessage handle_initialize(ServerState& state, protocol::RpcRequest request) {
    if (state.state() != LifecycleState::New) return initialize_refused(std::move(request.id));

    auto params =
        protocol::read::from_json_value<protocol::InitializeParams>(std::move(request.params));
    if (!params) {
        reject_if_new(state);
        return error_mapping::invalid_params_response(std::move(request.id),
                                                      std::move(params).error());
    }
    const auto& versions = params->protocol_versions;
    if (std::find(versions.begin(), versions.end(), kProtocolVersion) == versions.end()) {
        reject_if_new(state);
        return rpc::error_response(std::move(request.id), -32001, "Protocol version mismatch",
                                   json{{"supported", strings({kProtocolVersion})}});
    }
    const std::uint64_t limit =
        std::clamp(params->max_message_bytes, kMinMaxMessageBytes, kDefaultMaxMessageBytes);

    protocol::AgentInitializeResult result{
        std::string(kProtocolVersion),
        protocol::ServerIdentity{std::string(kServerName), std::string(kServerVersion),
                                 std::nullopt},
        limit,
        agent_capabilities(),
    };

    // The first look above was only shared; this is the one check that decides.
    {
        std::unique_lock guard(state.lock);
        if (state.lifecycle.state != LifecycleState::New) {
            guard.unlock();
            return initialize_refused(std::move(request.id));
        }
        state.lifecycle.max_message_bytes = limit;
        state.lifecycle.state = LifecycleState::InitializeAccepted;
    }
    return rpc::success_response(std::move(request.id), result.to_json_value());
}

namespace lifecycle {

std::optional<LifecycleState> accept_initialized(ServerState& state) {
    std::unique_lock guard(state.lock);
    const LifecycleState found = state.lifecycle.state;
    if (found == LifecycleState::InitializeAccepted) {
        state.lifecycle.state = LifecycleState::Ready;
        return std::nullopt;
    }
    if (found != LifecycleState::ShuttingDown) state.lifecycle.state = LifecycleState::Rejected;
    guard.unlock();
    state.runtime->shutdown();
    return found;
}

void begin_shutdown(ServerState& state) {
    {
        std::unique_lock guard(state.lock);
        state.lifecycle.state = LifecycleState::ShuttingDown;
    }
    state.runtime->shutdown();
}

}  // namespace lifecycle

}  // namespace kesto::agent::server
