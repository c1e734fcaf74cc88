#pragma once

// Valid editor values that the contract tests change one key at a time.

#include <cstddef>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace kesto::contract::fixtures {

using nlohmann::json;

inline std::string scalars(std::size_t count, const char* each = "x") {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += each;
    return text;
}

inline json request(const std::string& method, json params) {
    return {{"jsonrpc", "2.0"}, {"id", "r1"}, {"method", method}, {"params", std::move(params)}};
}

inline json range(int start_line = 0, int start_character = 0, int end_line = 0,
                  int end_character = 4) {
    return {{"start", {{"line", start_line}, {"character", start_character}}},
            {"end", {{"line", end_line}, {"character", end_character}}}};
}

inline json buffer_revision(json value) {
    return {{"kind", "bufferRevision"}, {"value", std::move(value)}};
}

inline json content_revision(const std::string& digits) {
    return {{"kind", "contentHash"}, {"value", "sha256:" + digits}};
}

inline json query_context() {
    return {{"workspaceId", "ws"},
            {"path", "src/main.rs"},
            {"expectedRevision", buffer_revision(3)},
            {"overlayGeneration", 0},
            {"sessionGeneration", 1}};
}

inline json result_context() {
    return {{"path", "src/main.rs"},
            {"revision", buffer_revision(3)},
            {"overlayGeneration", 0},
            {"sessionGeneration", 1}};
}

inline json text_edit(std::string new_text = "x") {
    return {{"range", range()}, {"newText", std::move(new_text)}};
}

inline json completion_item(const std::string& handle = "h1") {
    return {{"handle", handle},
            {"label", "push"},
            {"insertFormat", "plain"},
            {"additionalEdits", json::array()},
            {"resolved", false}};
}

inline json capabilities() {
    return {{"completion", true},         {"completionResolve", true},
            {"signatureHelp", false},     {"formatting", true},
            {"checkCancellation", false}, {"triggerCharacters", json::array({".", "::"})}};
}

inline json development_context_params() {
    return {{"workspaceId", "ws"}, {"path", "src/main.rs"}};
}

inline json diagnostics_event() {
    return {{"workspaceId", "ws"},    {"projectRoot", ""},
            {"sessionGeneration", 1}, {"sequence", 7},
            {"checkGeneration", 3},   {"checkState", "recent"},
            {"files", json::array()}, {"truncated", false},
            {"externalCount", 0},     {"serverId", "rust-analyzer"}};
}

inline json development_context(const char* server, const char* language, const char* kind) {
    return {{"projectRoot", "crates/app"},
            {"canonicalRoot", "/home/u/project"},
            {"projectIdentity", "project-1"},
            {"trusted", true},
            {"serverId", server},
            {"languageId", language},
            {"projectKind", kind}};
}

inline json trust_context() {
    return {{"canonicalRoot", "/home/u/project"},
            {"workspaceIdentity", "project-1"},
            {"trusted", true}};
}

}  // namespace kesto::contract::fixtures
