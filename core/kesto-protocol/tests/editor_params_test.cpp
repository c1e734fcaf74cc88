#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kesto-protocol/editor.h"
#include "kesto-support/json_reader.h"

namespace kesto::protocol {
namespace {

using nlohmann::json;
using namespace contract;

// Values come from text through the project's parser, so that 3.0, 1e30 and 2^64 arrive in the
// number case the agent really sees.
json parse(std::string_view text) {
    auto value = support::parse_json(text);
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : json();
}

std::string repeat(std::size_t count, std::string_view each) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += each;
    return text;
}

const std::string kDigits = repeat(64, "a");

json query_context() {
    return parse(R"({"workspaceId": "ws-1", "path": "src/main.rs",
                     "expectedRevision": {"kind": "bufferRevision", "value": 3},
                     "overlayGeneration": 0, "sessionGeneration": 1})");
}

enum class Record { Document, Close, Completion, Resolve, Signature, Format, Development, Trust };

json valid(Record record) {
    switch (record) {
        case Record::Document:
            return parse(R"({"workspaceId": "ws-1", "path": "src/main.rs",
                             "expectedRevision": {"kind": "bufferRevision", "value": 3},
                             "overlayGeneration": 0, "saved": false})");
        case Record::Close:
            return parse(R"({"workspaceId": "ws-1", "path": "src/main.rs",
                             "expectedRevision": {"kind": "bufferRevision", "value": 3}})");
        case Record::Completion:
            return {{"document", query_context()},
                    {"position", {{"line", 4}, {"character", 2}}},
                    {"trigger", "triggerCharacter"},
                    {"triggerCharacter", "::"}};
        case Record::Resolve:
            return {{"document", query_context()}, {"handle", "h1"}};
        case Record::Signature:
            return {{"document", query_context()}, {"position", {{"line", 0}, {"character", 0}}}};
        case Record::Format:
            return {{"document", query_context()}, {"tabSize", 4}, {"insertSpaces", true}};
        case Record::Development:
            return parse(R"({"workspaceId": "ws-1", "path": "Cargo.toml"})");
        case Record::Trust:
            return parse(R"({"workspaceId": "ws-1", "canonicalRoot": "/home/u/project",
                             "workspaceIdentity": "id:1", "trusted": true})");
    }
    return nullptr;
}

template <class T>
std::optional<support::JsonReadError> error_of(const json& params) {
    auto record = read_editor_params<T>(params);
    if (record) return std::nullopt;
    return record.error();
}

std::optional<support::JsonReadError> error_of(Record record, const json& params) {
    switch (record) {
        case Record::Document:
            return error_of<KAPEditorDocumentParams>(params);
        case Record::Close:
            return error_of<KAPEditorCloseParams>(params);
        case Record::Completion:
            return error_of<KAPEditorCompletionParams>(params);
        case Record::Resolve:
            return error_of<KAPEditorResolveParams>(params);
        case Record::Signature:
            return error_of<KAPEditorSignatureParams>(params);
        case Record::Format:
            return error_of<KAPEditorFormatParams>(params);
        case Record::Development:
            return error_of<KAPDevelopmentContextParams>(params);
        case Record::Trust:
            return error_of<KAPWorkspaceDevelopmentTrustConfigureParams>(params);
    }
    return std::nullopt;
}

constexpr Record kAllRecords[] = {Record::Document,    Record::Close,     Record::Completion,
                                  Record::Resolve,     Record::Signature, Record::Format,
                                  Record::Development, Record::Trust};

// One change to a valid value: `value` (JSON text) placed at `pointer`, or the key removed when
// `value` is null.
struct Change {
    Record record;
    std::string pointer;
    std::optional<std::string> value;
};

json apply(const Change& change) {
    json params = valid(change.record);
    const json::json_pointer pointer(change.pointer);
    if (change.value) {
        params[pointer] = parse(*change.value);
    } else {
        params[pointer.parent_pointer()].erase(pointer.back());
    }
    return params;
}

std::string quoted(const std::string& text) {
    return json(text).dump();
}

TEST(EditorParams, ReadsEveryRecordWithItsValues) {
    auto document = read_editor_params<KAPEditorDocumentParams>(valid(Record::Document));
    ASSERT_TRUE(document);
    EXPECT_EQ(document->workspaceId, "ws-1");
    EXPECT_EQ(document->path, "src/main.rs");
    EXPECT_EQ(document->overlayGeneration, 0u);
    EXPECT_FALSE(document->saved);

    auto completion = read_editor_params<KAPEditorCompletionParams>(valid(Record::Completion));
    ASSERT_TRUE(completion);
    EXPECT_EQ(completion->document.sessionGeneration, 1u);
    EXPECT_EQ(completion->position.line, 4u);
    EXPECT_EQ(completion->position.character, 2u);
    EXPECT_EQ(completion->trigger, KAPEditorCompletionTrigger::triggerCharacter);
    EXPECT_EQ(completion->triggerCharacter, std::optional<std::string>("::"));

    json without_character = valid(Record::Completion);
    without_character.erase("triggerCharacter");
    without_character["trigger"] = "manual";
    auto manual = read_editor_params<KAPEditorCompletionParams>(without_character);
    ASSERT_TRUE(manual);
    EXPECT_EQ(manual->trigger, KAPEditorCompletionTrigger::manual);
    EXPECT_FALSE(manual->triggerCharacter.has_value());

    auto format = read_editor_params<KAPEditorFormatParams>(valid(Record::Format));
    ASSERT_TRUE(format);
    EXPECT_EQ(format->tabSize, 4u);
    EXPECT_TRUE(format->insertSpaces);

    auto resolve = read_editor_params<KAPEditorResolveParams>(valid(Record::Resolve));
    ASSERT_TRUE(resolve);
    EXPECT_EQ(resolve->handle, "h1");
    EXPECT_TRUE(read_editor_params<KAPEditorSignatureParams>(valid(Record::Signature)));
    EXPECT_TRUE(read_editor_params<KAPEditorCloseParams>(valid(Record::Close)));
    auto development = read_editor_params<KAPDevelopmentContextParams>(valid(Record::Development));
    ASSERT_TRUE(development);
    EXPECT_EQ(development->path, "Cargo.toml");
    auto trust =
        read_editor_params<KAPWorkspaceDevelopmentTrustConfigureParams>(valid(Record::Trust));
    ASSERT_TRUE(trust);
    EXPECT_EQ(trust->canonicalRoot, "/home/u/project");
    EXPECT_EQ(trust->workspaceIdentity, "id:1");
    EXPECT_TRUE(trust->trusted);
}

TEST(EditorParams, WholeNumbersWrittenAsDoublesAreConverted) {
    json format = valid(Record::Format);
    format["tabSize"] = parse("2.0");
    format["document"]["overlayGeneration"] = parse("18446744073709551615");
    auto read_format = read_editor_params<KAPEditorFormatParams>(format);
    ASSERT_TRUE(read_format);
    EXPECT_EQ(read_format->tabSize, 2u);
    EXPECT_EQ(read_format->document.overlayGeneration, std::numeric_limits<std::uint64_t>::max());

    json signature = valid(Record::Signature);
    signature["position"] = parse(R"({"line": 3.0, "character": 1e2})");
    auto read_signature = read_editor_params<KAPEditorSignatureParams>(signature);
    ASSERT_TRUE(read_signature);
    EXPECT_EQ(read_signature->position.line, 3u);
    EXPECT_EQ(read_signature->position.character, 100u);
}

TEST(EditorParams, DocumentRevisionInBothShapesIsKeptAsReceived) {
    const json content = {{"kind", "contentHash"}, {"value", "sha256:" + kDigits}};
    for (const json& revision : {content, parse(R"({"kind": "bufferRevision", "value": 0})"),
                                 parse(R"({"kind": "bufferRevision", "value": 7.0})"),
                                 parse(R"({"kind": "bufferRevision", "value": 1e30})")}) {
        json close = valid(Record::Close);
        close["expectedRevision"] = revision;
        auto read_close = read_editor_params<KAPEditorCloseParams>(close);
        ASSERT_TRUE(read_close) << revision.dump();
        // Byte-for-byte as received: 7.0 stays a double, not the count 7.
        EXPECT_EQ(read_close->expectedRevision.dump(), revision.dump());
        EXPECT_EQ(read_close->expectedRevision["value"].type(), revision["value"].type());

        json completion = valid(Record::Completion);
        completion["document"]["expectedRevision"] = revision;
        auto read_completion = read_editor_params<KAPEditorCompletionParams>(completion);
        ASSERT_TRUE(read_completion) << revision.dump();
        EXPECT_EQ(read_completion->document.expectedRevision.dump(), revision.dump());
    }
}

TEST(EditorParams, BoundaryValuesThatPass) {
    const std::vector<Change> passing = {
        {Record::Development, "/workspaceId", R"("...")"},
        {Record::Development, "/workspaceId", quoted("aZ09._-" + repeat(121, "x"))},
        {Record::Development, "/path", quoted(repeat(4096, "x"))},
        // Characters, not bytes: 4096 two-byte characters are 8192 bytes.
        {Record::Development, "/path", quoted(repeat(4096, "\xC3\xA9"))},
        {Record::Format, "/tabSize", "1"},
        {Record::Format, "/tabSize", "8"},
        {Record::Format, "/document/sessionGeneration", "1"},
        {Record::Completion, "/triggerCharacter", R"(".")"},
        {Record::Resolve, "/handle", quoted(repeat(128, "h"))},
        {Record::Trust, "/workspaceIdentity", quoted(repeat(128, "\xC3\xA9"))},
        {Record::Trust, "/workspaceIdentity", R"("any / thing: ok")"},
    };
    for (const Change& change : passing) {
        EXPECT_EQ(error_of(change.record, apply(change)), std::nullopt)
            << change.pointer << " = " << change.value.value_or("(absent)");
    }
}

TEST(EditorParams, EveryContractViolationIsTheOneReaderError) {
    const support::JsonReadError expected{"invalid KAP contract"};
    std::vector<Change> failing = {
        // Missing keys, one per record.
        {Record::Document, "/saved", std::nullopt},
        {Record::Close, "/expectedRevision", std::nullopt},
        {Record::Completion, "/trigger", std::nullopt},
        {Record::Completion, "/document/sessionGeneration", std::nullopt},
        {Record::Resolve, "/handle", std::nullopt},
        {Record::Signature, "/position/character", std::nullopt},
        {Record::Format, "/insertSpaces", std::nullopt},
        {Record::Development, "/path", std::nullopt},
        {Record::Trust, "/workspaceIdentity", std::nullopt},
        {Record::Close, "/expectedRevision/value", std::nullopt},
        // Keys that are not listed, at every level, and a listed key in another letter case.
        {Record::Document, "/extra", "1"},
        {Record::Completion, "/document/extra", "1"},
        {Record::Completion, "/position/extra", "1"},
        {Record::Close, "/expectedRevision/extra", "1"},
        {Record::Development, "/WorkspaceId", R"("ws-1")"},
        // Durable identifiers.
        {Record::Development, "/workspaceId", R"(".")"},
        {Record::Development, "/workspaceId", R"("..")"},
        {Record::Development, "/workspaceId", quoted(repeat(129, "x"))},
        {Record::Development, "/workspaceId", R"("")"},
        {Record::Development, "/workspaceId", R"("a/b")"},
        {Record::Development, "/workspaceId", R"("a b")"},
        {Record::Development, "/workspaceId", R"("caf\u00e9")"},
        {Record::Development, "/workspaceId", "7"},
        // Lengths.
        {Record::Development, "/path", R"("")"},
        {Record::Development, "/path", quoted(repeat(4097, "x"))},
        {Record::Resolve, "/handle", quoted(repeat(129, "h"))},
        {Record::Resolve, "/handle", R"("")"},
        {Record::Trust, "/workspaceIdentity", quoted(repeat(129, "i"))},
        {Record::Trust, "/workspaceIdentity", R"("")"},
        {Record::Trust, "/canonicalRoot", R"("")"},
        {Record::Completion, "/triggerCharacter", R"("")"},
        {Record::Completion, "/triggerCharacter", R"("abc")"},
        {Record::Completion, "/triggerCharacter", "null"},
        // Integer ranges and forms.
        {Record::Format, "/tabSize", "0"},
        {Record::Format, "/tabSize", "9"},
        {Record::Format, "/tabSize", "2.5"},
        {Record::Format, "/tabSize", R"("2")"},
        {Record::Document, "/overlayGeneration", "-1"},
        {Record::Document, "/overlayGeneration", "1e20"},
        {Record::Document, "/overlayGeneration", "18446744073709551616"},
        {Record::Format, "/document/sessionGeneration", "0"},
        {Record::Format, "/document/sessionGeneration", "-1"},
        {Record::Format, "/document/overlayGeneration", "18446744073709551616"},
        {Record::Signature, "/position/line", "-1"},
        {Record::Signature, "/position/line", "0.5"},
        {Record::Signature, "/position/line", "18446744073709551616"},
        {Record::Signature, "/position/character", "null"},
        // Booleans.
        {Record::Document, "/saved", R"("true")"},
        {Record::Document, "/saved", "1"},
        {Record::Format, "/insertSpaces", "null"},
        {Record::Trust, "/trusted", "0"},
        // Enumeration.
        {Record::Completion, "/trigger", R"("Manual")"},
        {Record::Completion, "/trigger", R"("auto")"},
        // Expected revisions.
        {Record::Close, "/expectedRevision", quoted("sha256:" + kDigits)},
        {Record::Close, "/expectedRevision/kind", R"("lineRevision")"},
        {Record::Close, "/expectedRevision/value", "-1"},
        {Record::Close, "/expectedRevision/value", "1.5"},
        {Record::Close, "/expectedRevision/value", R"("3")"},
        {Record::Close, "/expectedRevision", parse(R"({"kind": "contentHash"})").dump()},
    };
    for (const std::string& hash :
         {"sha256:" + repeat(64, "A"), "sha256:" + repeat(63, "a"), kDigits,
          "sha256:" + kDigits + "0", "sha256:" + kDigits + "\n"}) {
        failing.push_back({Record::Close, "/expectedRevision",
                           json{{"kind", "contentHash"}, {"value", hash}}.dump()});
    }
    // A content hash given to the buffer shape and a counter to the hash shape.
    failing.push_back({Record::Close, "/expectedRevision",
                       json{{"kind", "bufferRevision"}, {"value", "sha256:" + kDigits}}.dump()});
    failing.push_back(
        {Record::Close, "/expectedRevision", R"({"kind": "contentHash", "value": 3})"});

    for (const Change& change : failing) {
        EXPECT_EQ(error_of(change.record, apply(change)), expected)
            << change.pointer << " = " << change.value.value_or("(absent)");
    }
    for (Record record : kAllRecords) {
        for (const char* text : {"null", "[]", R"("params")", "{}", "3"}) {
            auto error = error_of(record, parse(text));
            ASSERT_TRUE(error) << text;
            EXPECT_EQ(*error, expected) << text;
            EXPECT_FALSE(error->has_position());
            EXPECT_EQ(error->display(), "invalid KAP contract");
        }
    }
}

}  // namespace
}  // namespace kesto::protocol
