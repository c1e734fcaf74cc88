// Completion, completion resolve, signature help and formatting: their query and result contexts,
// parameters, results, requests and records.

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "contract_checks.h"
#include "editor_fixtures.h"
#include "kesto-contract/kap_contract.h"

namespace kesto::contract {
namespace {

using namespace fixtures;
using test_support::valid;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

json position() {
    return {{"line", 4}, {"character", 2}};
}

json completion_params() {
    return {{"document", query_context()}, {"position", position()}, {"trigger", "manual"}};
}

json signature(std::string label = "fn push(&mut self, value: T)") {
    return {{"label", std::move(label)}};
}

json signature_result(json signatures, json active) {
    return {{"document", result_context()},
            {"signatures", std::move(signatures)},
            {"activeSignature", std::move(active)},
            {"truncated", false}};
}

json repeated(const json& item, int count) {
    json items = json::array();
    for (int i = 0; i < count; ++i) items.push_back(item);
    return items;
}

TEST(EditorContexts, GenerationsAndRevisions) {
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"overlayGeneration", 0, true},
        {"overlayGeneration", kMaxU64, true},
        {"sessionGeneration", kMaxU64, true},
        {"sessionGeneration", 0, false},
        {"sessionGeneration", 5.0, true},
        {"overlayGeneration", -0.0, true},
        {"overlayGeneration", -1, false},
        // The bound compares as a double, where 2^64 - 1 is 2^64; no count holds 2^64 itself.
        {"overlayGeneration", 18446744073709551616.0, false},
        {"sessionGeneration", 18446744073709551616.0, false},
        {"path", "", false},
        {"path", scalars(4096, "\xF0\x9F\x98\x80"), true},
        {"path", scalars(4097), false},
    };
    for (const Case& c : cases) {
        json query = query_context();
        query[c.key] = c.value;
        EXPECT_EQ(valid("editorQueryContext", query), c.accepted) << c.key << " " << c.value.dump();
        json result = result_context();
        result[c.key] = c.value;
        EXPECT_EQ(valid("editorResultContext", result), c.accepted)
            << c.key << " " << c.value.dump();
    }

    // A request names the revision it expects, a result the one it was computed for.
    json query = query_context();
    query["revision"] = query["expectedRevision"];
    query.erase("expectedRevision");
    EXPECT_FALSE(valid("editorQueryContext", query));
    json result = result_context();
    result["expectedRevision"] = result["revision"];
    result.erase("revision");
    EXPECT_FALSE(valid("editorResultContext", result));

    // Only the two editor revision shapes, not the loose named revision.
    for (const json& revision : {json{{"kind", "buffer"}, {"value", 3}}, json(nullptr),
                                 buffer_revision(-1), content_revision(std::string(64, 'A'))}) {
        query = query_context();
        query["expectedRevision"] = revision;
        EXPECT_FALSE(valid("editorQueryContext", query)) << revision.dump();
    }
    query = query_context();
    query["expectedRevision"] = content_revision(std::string(64, '0'));
    EXPECT_TRUE(valid("editorQueryContext", query));
}

TEST(EditorTextEdit, NewTextLengthInScalars) {
    EXPECT_TRUE(valid("editorTextEdit", text_edit("")));
    EXPECT_TRUE(valid("editorTextEdit", text_edit(scalars(4194304, "\xC3\xA9"))));
    EXPECT_FALSE(valid("editorTextEdit", text_edit(scalars(4194305))));
    json edit = text_edit();
    edit["newText"] = nullptr;
    EXPECT_FALSE(valid("editorTextEdit", edit));
    edit = text_edit();
    edit.erase("range");
    EXPECT_FALSE(valid("editorTextEdit", edit));
}

TEST(EditorCompletionParams, TriggerAndTriggerCharacter) {
    EXPECT_TRUE(valid("editorCompletionParams", completion_params()));
    struct Case {
        json trigger;
        json character;  // null: leave the key out
        bool accepted;
    };
    const Case cases[] = {
        {"triggerCharacter", nullptr, true},
        {"triggerCharacter", ".", true},
        {"triggerCharacter", "::", true},
        {"triggerCharacter", "\xF0\x9F\x98\x80", true},
        {"manual", "abc", false},
        // Three scalars that show as one character are still three.
        {"manual", "e\xCC\x81\xCC\x82", false},
        {"manual", "", false},
        {"incomplete", nullptr, true},
        {"Manual", nullptr, false},
        {"automatic", nullptr, false},
    };
    for (const Case& c : cases) {
        json params = completion_params();
        params["trigger"] = c.trigger;
        if (!c.character.is_null()) params["triggerCharacter"] = c.character;
        EXPECT_EQ(valid("editorCompletionParams", params), c.accepted)
            << c.trigger.dump() << " " << c.character.dump();
    }
    json params = completion_params();
    params["triggerCharacter"] = nullptr;
    EXPECT_FALSE(valid("editorCompletionParams", params));
    EXPECT_TRUE(valid("editorCompletionTrigger", "incomplete"));
    EXPECT_FALSE(valid("editorCompletionTrigger", json{{"kind", "manual"}}));
}

TEST(EditorFormatParams, TabSizeAndInsertSpaces) {
    const auto format = [](json tab_size, json insert_spaces) {
        return json{{"document", query_context()},
                    {"tabSize", std::move(tab_size)},
                    {"insertSpaces", std::move(insert_spaces)}};
    };
    for (const json& size : {json(1), json(8), json(4.0), json(std::uint64_t{4})}) {
        EXPECT_TRUE(valid("editorFormatParams", format(size, true))) << size.dump();
    }
    for (const json& size : {json(0), json(9), json(4.5), json("4"), json(nullptr)}) {
        EXPECT_FALSE(valid("editorFormatParams", format(size, true))) << size.dump();
    }
    EXPECT_FALSE(valid("editorFormatParams", format(4, 1)));
    EXPECT_TRUE(valid("editorSignatureParams",
                      json{{"document", query_context()}, {"position", position()}}));
    EXPECT_FALSE(valid("editorSignatureParams", json{{"document", query_context()}}));
    EXPECT_TRUE(valid("editorResolveParams", json{{"document", query_context()}, {"handle", "h"}}));
    EXPECT_FALSE(valid("editorResolveParams",
                       json{{"document", query_context()}, {"handle", scalars(129)}}));
}

TEST(EditorCompletionItem, KeysAndBounds) {
    EXPECT_TRUE(valid("editorCompletionItem", completion_item()));
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"handle", scalars(128), true},
        {"handle", scalars(129), false},
        {"label", "", false},
        {"label", scalars(1024), true},
        {"label", scalars(1025), false},
        {"detail", "", true},
        {"detail", nullptr, false},
        {"detail", scalars(4097), false},
        {"documentation", scalars(16384), true},
        {"documentation", scalars(16385), false},
        {"sortText", scalars(1025), false},
        {"filterText", "", true},
        {"unavailableReason", scalars(256), true},
        {"unavailableReason", scalars(257), false},
        {"insertFormat", "snippet", true},
        {"insertFormat", "Snippet", false},
        {"edit", text_edit(), true},
        {"edit", nullptr, false},
        {"additionalEdits", repeated(text_edit(), 128), true},
        {"additionalEdits", repeated(text_edit(), 129), false},
        {"additionalEdits", json::array({text_edit(), {{"newText", "x"}}}), false},
        {"resolved", 1, false},
        {"resolved", "true", false},
        {"score", 1, false},
    };
    for (const Case& c : cases) {
        json item = completion_item();
        item[c.key] = c.value;
        EXPECT_EQ(valid("editorCompletionItem", item), c.accepted)
            << c.key << " " << c.value.dump().substr(0, 80);
    }
    for (const char* key : {"handle", "label", "insertFormat", "additionalEdits", "resolved"}) {
        json item = completion_item();
        item.erase(key);
        EXPECT_FALSE(valid("editorCompletionItem", item)) << key;
    }
}

TEST(EditorResults, ListBoundsAndNestedItems) {
    const auto completions = [](json items) {
        return json{{"document", result_context()},
                    {"completionItems", std::move(items)},
                    {"isIncomplete", true},
                    {"truncated", false}};
    };
    EXPECT_TRUE(valid("editorCompletionResult", completions(json::array())));
    EXPECT_TRUE(valid("editorCompletionResult", completions(repeated(completion_item(), 200))));
    EXPECT_FALSE(valid("editorCompletionResult", completions(repeated(completion_item(), 201))));
    json one_bad = repeated(completion_item(), 3);
    one_bad[2]["additionalEdits"].push_back(text_edit(scalars(4194305)));
    EXPECT_FALSE(valid("editorCompletionResult", completions(one_bad)));
    json extra = completions(json::array());
    extra["total"] = 0;
    EXPECT_FALSE(valid("editorCompletionResult", extra));

    json resolved = completion_item();
    EXPECT_TRUE(valid("editorResolveResult",
                      json{{"document", result_context()}, {"resolvedCompletion", resolved}}));
    resolved.erase("resolved");
    EXPECT_FALSE(valid("editorResolveResult",
                       json{{"document", result_context()}, {"resolvedCompletion", resolved}}));

    const auto formatting = [](json edits) {
        return json{{"document", result_context()}, {"formatEdits", std::move(edits)}};
    };
    EXPECT_TRUE(valid("editorFormatResult", formatting(json::array())));
    EXPECT_TRUE(valid("editorFormatResult", formatting(repeated(text_edit(), 10000))));
    EXPECT_FALSE(valid("editorFormatResult", formatting(repeated(text_edit(), 10001))));
    EXPECT_FALSE(valid("editorFormatResult", formatting(json::array({{{"range", range()}}}))));
    json format_extra = formatting(json::array());
    format_extra["truncated"] = false;
    EXPECT_FALSE(valid("editorFormatResult", format_extra));
    json without_edits = formatting(json::array());
    without_edits.erase("formatEdits");
    EXPECT_FALSE(valid("editorFormatResult", without_edits));
}

TEST(EditorSignatureResult, ActiveSignatureIsNotComparedWithTheList) {
    EXPECT_TRUE(valid("editorSignatureResult", signature_result(repeated(signature(), 8), 7)));
    EXPECT_FALSE(valid("editorSignatureResult", signature_result(repeated(signature(), 9), 0)));
    EXPECT_TRUE(valid("editorSignatureResult", signature_result(repeated(signature(), 1), 7)));
    EXPECT_FALSE(valid("editorSignatureResult", signature_result(repeated(signature(), 1), 8)));
    EXPECT_TRUE(valid("editorSignatureResult", signature_result(json::array(), 7.0)));
    EXPECT_FALSE(valid("editorSignatureResult", signature_result(json::array(), -1)));

    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const Case cases[] = {
        {"label", scalars(8192), true},
        {"label", scalars(8193), false},
        {"label", "", false},
        {"documentation", "", true},
        {"activeParameterEnd", 4294967295LL, true},
        {"activeParameterEnd", 4294967296LL, false},
        {"activeParameterStart", -1, false},
        {"activeParameterStart", 2.5, false},
        {"activeParameterStart", nullptr, false},
        {"activeParameterStart", 9, true},
    };
    for (const Case& c : cases) {
        json value = signature();
        value[c.key] = c.value;
        EXPECT_EQ(valid("editorSignature", value), c.accepted)
            << c.key << " " << c.value.dump().substr(0, 40);
    }
}

TEST(EditorAssistanceRequests, MethodsAndParameters) {
    struct Case {
        const char* definition;
        const char* method;
        json params;
    };
    const Case cases[] = {
        {"workspaceEditorCompletionRequest", "workspace/semantic.completion", completion_params()},
        {"workspaceEditorResolveRequest",
         "workspace/semantic.completionResolve",
         {{"document", query_context()}, {"handle", "h1"}}},
        {"workspaceEditorSignatureRequest",
         "workspace/semantic.signatureHelp",
         {{"document", query_context()}, {"position", position()}}},
        {"workspaceEditorFormatRequest",
         "workspace/semantic.formatting",
         {{"document", query_context()}, {"tabSize", 2}, {"insertSpaces", false}}},
    };
    for (const Case& c : cases) {
        json message = request(c.method, c.params);
        EXPECT_TRUE(valid(c.definition, message)) << c.definition;
        message["meta"] = {{"trace", true}};  // the request envelope is open
        EXPECT_TRUE(valid(c.definition, message)) << c.definition;
        EXPECT_FALSE(valid(c.definition, request("workspace/semantic.other", c.params)))
            << c.definition;
        json params = c.params;
        params["extra"] = 1;
        EXPECT_FALSE(valid(c.definition, request(c.method, params))) << c.definition;
        params = c.params;
        params["document"] = result_context();
        EXPECT_FALSE(valid(c.definition, request(c.method, params))) << c.definition;
    }
}

TEST(EditorAssistanceRecords, ParametersEncodeWhatTheyHold) {
    const auto query = KAPEditorQueryContext::from_json(query_context());
    ASSERT_TRUE(query);
    EXPECT_EQ(query->sessionGeneration, 1U);
    EXPECT_EQ(query->expectedRevision, buffer_revision(3));

    const KAPEditorCompletionParams manual{*query, KAPPosition{4, 2},
                                           KAPEditorCompletionTrigger::manual, std::nullopt};
    const json written = manual.to_json();
    EXPECT_EQ(written, completion_params());
    EXPECT_EQ(written.size(), 3U);
    EXPECT_EQ(written["trigger"], "manual");

    KAPEditorCompletionParams typed = manual;
    typed.trigger = KAPEditorCompletionTrigger::triggerCharacter;
    typed.triggerCharacter = ".";
    EXPECT_EQ(typed.to_json()["triggerCharacter"], ".");
    const auto read_back = KAPEditorCompletionParams::from_json(typed.to_json());
    ASSERT_TRUE(read_back);
    EXPECT_TRUE(*read_back == typed);
    EXPECT_FALSE(*read_back == manual);

    json incomplete = completion_params();
    incomplete["trigger"] = "incomplete";
    const auto read = KAPEditorCompletionParams::from_json(incomplete);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->trigger, KAPEditorCompletionTrigger::incomplete);

    // Encoding checks no bounds; the checked read does.
    const KAPEditorFormatParams wide{*query, 12, true};
    EXPECT_EQ(wide.to_json()["tabSize"], 12);
    EXPECT_FALSE(KAPEditorFormatParams::from_json(wide.to_json()));
    json four = {{"document", query_context()}, {"tabSize", 4.0}, {"insertSpaces", true}};
    const auto format = KAPEditorFormatParams::from_json(four);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->tabSize, 4U);
}

TEST(EditorAssistanceRecords, ResultsReadInOrder) {
    json first = completion_item("a");
    first["detail"] = "";
    first["edit"] = text_edit("vec![]");
    first["additionalEdits"] = json::array({text_edit("use std::vec;\n")});
    const json second = completion_item("b");
    const auto result = [](json items) {
        return json{{"document", result_context()},
                    {"completionItems", std::move(items)},
                    {"isIncomplete", false},
                    {"truncated", true}};
    };
    const auto read = KAPEditorCompletionResult::from_json(result({first, second}));
    const auto swapped = KAPEditorCompletionResult::from_json(result({second, first}));
    ASSERT_TRUE(read && swapped);
    ASSERT_EQ(read->completionItems.size(), 2U);
    const KAPEditorCompletionItem& item = read->completionItems[0];
    EXPECT_EQ(item.handle, "a");
    ASSERT_TRUE(item.detail);
    EXPECT_EQ(*item.detail, "");
    EXPECT_FALSE(read->completionItems[1].detail);
    ASSERT_TRUE(item.edit);
    EXPECT_EQ(item.edit->range.end.character, 4U);
    EXPECT_EQ(item.additionalEdits.at(0).newText, "use std::vec;\n");
    EXPECT_EQ(item.insertFormat, KAPEditorInsertFormat::plain);
    EXPECT_TRUE(read->truncated);
    EXPECT_FALSE(*read == *swapped);
    EXPECT_EQ(read->to_json(), result({first, second}));

    json with_active = signature();
    with_active["activeParameterStart"] = 8;
    with_active["activeParameterEnd"] = 15.0;
    const auto signatures =
        KAPEditorSignatureResult::from_json(signature_result({signature(), with_active}, 7.0));
    ASSERT_TRUE(signatures);
    EXPECT_EQ(signatures->activeSignature, 7U);
    EXPECT_FALSE(signatures->signatures[0].activeParameterStart);
    EXPECT_EQ(signatures->signatures[1].activeParameterEnd, 15U);
    EXPECT_FALSE(signatures->signatures[0].to_json().contains("activeParameterEnd"));

    const auto formatting = KAPEditorFormatResult::from_json(
        json{{"document", result_context()}, {"formatEdits", json::array()}});
    ASSERT_TRUE(formatting);
    EXPECT_TRUE(formatting->formatEdits.empty());
    EXPECT_EQ(formatting->document.revision, buffer_revision(3));
}

}  // namespace
}  // namespace kesto::contract
