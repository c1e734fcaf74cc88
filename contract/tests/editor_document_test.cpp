// Editor document sync and close, the editor capabilities of a language server, the diagnostics
// notification and the check cancel request.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "editor_fixtures.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using namespace fixtures;
using test_support::valid;

json document_params() {
    return {{"workspaceId", "ws"},
            {"path", "src/main.rs"},
            {"expectedRevision", content_revision(std::string(64, 'c'))},
            {"overlayGeneration", 0},
            {"saved", false}};
}

json sync_result() {
    return {{"editorSessionGeneration", 1},
            {"overlayGeneration", 0},
            {"editorCapabilities", capabilities()}};
}

json close_params() {
    return {
        {"workspaceId", "ws"}, {"path", "src/main.rs"}, {"expectedRevision", buffer_revision(9)}};
}

json with_triggers(json triggers) {
    json value = capabilities();
    value["triggerCharacters"] = std::move(triggers);
    return value;
}

TEST(EditorCapabilities, TriggerCharacters) {
    json thirty_two = json::array();
    for (int i = 0; i < 32; ++i) thirty_two.push_back(".");
    EXPECT_TRUE(valid("editorCapabilities", with_triggers(thirty_two)));
    thirty_two.push_back(".");
    EXPECT_FALSE(valid("editorCapabilities", with_triggers(thirty_two)));

    EXPECT_TRUE(valid("editorCapabilities", with_triggers(json::array())));
    EXPECT_TRUE(valid("editorCapabilities", with_triggers({"\xF0\x9F\x98\x80"})));
    EXPECT_TRUE(valid("editorCapabilities", with_triggers({scalars(8, "\xC3\xA9")})));
    EXPECT_FALSE(valid("editorCapabilities", with_triggers({scalars(9)})));
    EXPECT_FALSE(valid("editorCapabilities", with_triggers({".", ""})));
    EXPECT_FALSE(valid("editorCapabilities", with_triggers({".", 1})));
    EXPECT_FALSE(valid("editorCapabilities", with_triggers(".")));

    json missing = capabilities();
    missing.erase("checkCancellation");
    EXPECT_FALSE(valid("editorCapabilities", missing));
    json as_string = capabilities();
    as_string["formatting"] = "true";
    EXPECT_FALSE(valid("editorCapabilities", as_string));
}

TEST(EditorSyncResult, GenerationsAndCapabilities) {
    EXPECT_TRUE(valid("editorSyncResult", sync_result()));
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"editorSessionGeneration", 0, false},
        {"editorSessionGeneration", 5.0, true},
        {"overlayGeneration", -0.0, true},
        {"overlayGeneration", -1, false},
        {"overlayGeneration", 18446744073709551616.0, false},
        {"editorCapabilities", nullptr, false},
        {"editorCapabilities", json::object(), false},
    };
    for (const Case& c : cases) {
        json value = sync_result();
        value[c.key] = c.value;
        EXPECT_EQ(valid("editorSyncResult", value), c.accepted) << c.key << " " << c.value.dump();
    }
    json value = sync_result();
    value.erase("editorCapabilities");
    EXPECT_FALSE(valid("editorSyncResult", value));
}

TEST(EditorDocumentParams, RequiredKeysAndRevisionShape) {
    EXPECT_TRUE(valid("editorDocumentParams", document_params()));
    for (const char* key :
         {"workspaceId", "path", "expectedRevision", "overlayGeneration", "saved"}) {
        json value = document_params();
        value.erase(key);
        EXPECT_FALSE(valid("editorDocumentParams", value)) << key;
    }
    json value = document_params();
    value["expectedRevision"] = "sha256:" + std::string(64, 'c');
    EXPECT_FALSE(valid("editorDocumentParams", value));
    value = document_params();
    value["workspaceId"] = "..";
    EXPECT_FALSE(valid("editorDocumentParams", value));
    value = document_params();
    value["sessionGeneration"] = 1;
    EXPECT_FALSE(valid("editorDocumentParams", value));

    EXPECT_TRUE(valid("editorCloseParams", close_params()));
    json close = close_params();
    close["overlayGeneration"] = 0;
    EXPECT_FALSE(valid("editorCloseParams", close));
    close = close_params();
    close["expectedRevision"] = buffer_revision(1.5);
    EXPECT_FALSE(valid("editorCloseParams", close));
}

TEST(EditorDocumentRequests, SyncCloseAndCheckCancel) {
    EXPECT_TRUE(
        valid("workspaceEditorSyncRequest", request("workspace/semantic.sync", document_params())));
    EXPECT_FALSE(
        valid("workspaceEditorSyncRequest", request("workspace/semantic.sync", close_params())));
    EXPECT_TRUE(valid("workspaceEditorCloseRequest",
                      request("workspace/semantic.closeDocument", close_params())));
    EXPECT_FALSE(
        valid("workspaceEditorCloseRequest", request("workspace/semantic.close", close_params())));

    EXPECT_TRUE(valid("workspaceEditorCheckCancelRequest",
                      request("workspace/semantic.checkCancel", development_context_params())));
    json params = development_context_params();
    params["expectedRevision"] = buffer_revision(1);
    EXPECT_FALSE(valid("workspaceEditorCheckCancelRequest",
                       request("workspace/semantic.checkCancel", params)));
}

TEST(WorkspaceDiagnosticsNotification, ClosedEnvelope) {
    const json notification = {
        {"jsonrpc", "2.0"}, {"method", "workspace/diagnostics"}, {"params", diagnostics_event()}};
    EXPECT_TRUE(valid("workspaceDiagnosticsNotification", notification));
    json changed = notification;
    changed["id"] = "n1";
    EXPECT_FALSE(valid("workspaceDiagnosticsNotification", changed));
    changed = notification;
    changed["method"] = "workspace/diagnostic";
    EXPECT_FALSE(valid("workspaceDiagnosticsNotification", changed));
    changed = notification;
    changed["params"]["serverId"] = "clangd";
    EXPECT_FALSE(valid("workspaceDiagnosticsNotification", changed));
    changed = notification;
    changed.erase("params");
    EXPECT_FALSE(valid("workspaceDiagnosticsNotification", changed));
}

TEST(EditorDocumentRecords, ReadWriteAndCompare) {
    const auto params = KAPEditorDocumentParams::from_json(document_params());
    ASSERT_TRUE(params);
    EXPECT_FALSE(params->saved);
    EXPECT_EQ(params->overlayGeneration, 0U);
    const json written = params->to_json();
    EXPECT_EQ(written, document_params());
    EXPECT_EQ(written.size(), 5U);

    const auto sync = KAPEditorSyncResult::from_json(sync_result());
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->editorSessionGeneration, 1U);
    EXPECT_TRUE(sync->editorCapabilities.completion);
    EXPECT_EQ(sync->editorCapabilities.triggerCharacters, (std::vector<std::string>{".", "::"}));

    // The trigger characters compare in order: a reordered list is new capabilities.
    json reordered = sync_result();
    reordered["editorCapabilities"]["triggerCharacters"] = json::array({"::", "."});
    const auto other = KAPEditorSyncResult::from_json(reordered);
    ASSERT_TRUE(other);
    EXPECT_FALSE(sync->editorCapabilities == other->editorCapabilities);

    json unknown = sync_result();
    unknown["editorCapabilities"]["hover"] = true;
    EXPECT_FALSE(KAPEditorSyncResult::from_json(unknown));

    const KAPEditorCloseParams close{"ws", "src/main.rs", buffer_revision(9)};
    EXPECT_EQ(close.to_json(), close_params());
    const auto close_read = KAPEditorCloseParams::from_json(close_params());
    ASSERT_TRUE(close_read);
    EXPECT_TRUE(*close_read == close);

    // Revisions compare as JSON values: 7 and 7.0 are the same revision.
    json seven = result_context();
    seven["revision"] = buffer_revision(7);
    json seven_double = seven;
    seven_double["revision"]["value"] = 7.0;
    const auto a = KAPEditorResultContext::from_json(seven);
    const auto b = KAPEditorResultContext::from_json(seven_double);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a == *b);
}

}  // namespace
}  // namespace kesto::contract
