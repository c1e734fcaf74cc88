#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-protocol/common.h"
#include "kesto-protocol/semantic.h"
#include "kesto-protocol/tests/support/read_fault.h"
#include "kesto-support/json_reader.h"

namespace kesto::protocol {
namespace {

using test_support::expect_faults;
using test_support::expect_validations;
using test_support::read_ok;
using test_support::ValidationCase;

const std::string kHash = "sha256:" + std::string(64, 'a');

// The first three members of a document or hover params object.
const std::string kDocumentHead =
    R"({"workspaceId":"w1","path":"a.rs","expectedRevision":["k",1],)";

// A document params object with `path` and `revision` substituted.
std::string document_json(std::string_view path_json, std::string_view revision_json) {
    return R"({"workspaceId":"w1","path":)" + std::string(path_json) + R"(,"expectedRevision":)" +
           std::string(revision_json) + R"(,"overlayGeneration":4,"automatic":false})";
}

std::string symbols_json(std::string_view anchor_json, std::string_view query_json,
                         std::string_view limit) {
    return R"({"workspaceId":"w1","anchorPath":)" + std::string(anchor_json) +
           R"(,"overlayGeneration":0,"query":)" + std::string(query_json) + R"(,"limit":)" +
           std::string(limit) + "}";
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST(SemanticParamsReading, StatusSkipsUnknownKeys) {
    expect_faults<WorkspaceSemanticStatusParams>({
        {R"({"workspaceId":"w1","path":"src/a.rs","extra":{"deep":[1]}})", ""},
        {R"({"workspaceId":"w1","extra":1})", "missing field `path`"},
        {R"({"path":"a"})", "missing field `workspaceId`"},
        {R"(["w1"])",
         "invalid length 1, expected struct WorkspaceSemanticStatusParams with 2 elements"},
        {R"(["w1","a","b"])", "invalid length 3, expected fewer elements in array"},
        {R"({"workspaceId":"w1","path":null})", "invalid type: null, expected a string"},
        {"null", "invalid type: null, expected struct WorkspaceSemanticStatusParams"},
        {"7", "invalid type: integer `7`, expected struct WorkspaceSemanticStatusParams"},
    });
    auto status = read_ok<WorkspaceSemanticStatusParams>(R"(["w1","src/a.rs"])");
    EXPECT_EQ(status.workspace_id, "w1");
    EXPECT_EQ(status.path, "src/a.rs");
}

TEST(SemanticParamsReading, ServerConfigureManagedVersionIsOptionalAndDefaulted) {
    expect_faults<WorkspaceSemanticServerConfigureParams>({
        {R"({"workspaceId":"w1","serverId":"rust-analyzer","enabled":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"workspaceId":"w1","serverId":"rust-analyzer"})", "missing field `enabled`"},
        {R"({"workspaceId":"w1","enabled":true})", "missing field `serverId`"},
        {R"({"workspaceId":"w1","serverId":"x","enabled":true,"managedVersion":3})",
         "invalid type: integer `3`, expected a string"},
        // serverId is free text here: an unknown server still reads.
        {R"({"workspaceId":"w1","serverId":"RUST-ANALYZER","enabled":true,"other":null})", ""},
        {R"(["w1","gopls"])",
         "invalid length 2, expected struct WorkspaceSemanticServerConfigureParams with 4 "
         "elements"},
        {R"(["w1","gopls",true,null,0])", "invalid length 5, expected fewer elements in array"},
    });

    for (const char* json :
         {R"({"workspaceId":"w1","serverId":"gopls","enabled":true})",
          R"({"workspaceId":"w1","serverId":"gopls","enabled":true,"managedVersion":null})",
          R"(["w1","gopls",true])", R"(["w1","gopls",true,null])"}) {
        auto params = read_ok<WorkspaceSemanticServerConfigureParams>(json);
        EXPECT_EQ(params.server_id, "gopls") << json;
        EXPECT_TRUE(params.enabled) << json;
        EXPECT_FALSE(params.managed_version.has_value()) << json;
    }
    auto pinned =
        read_ok<WorkspaceSemanticServerConfigureParams>(R"(["w1","clangd",false,"17.0.1"])");
    EXPECT_EQ(pinned.managed_version, "17.0.1");
}

TEST(SemanticParamsReading, QueryIncludeDeclarationDefaultsButRefusesNull) {
    expect_faults<WorkspaceSemanticQueryParams>({
        {R"({"workspaceId":"w1","path":"a.rs","position":[1,2],"includeDeclaration":null})",
         "invalid type: null, expected a boolean"},
        {R"({"workspaceId":"w1","path":"a.rs"})", "missing field `position`"},
        {R"({"workspaceId":"w1","path":"a.rs","position":{"line":1}})",
         "missing field `character`"},
        {R"({"workspaceId":"w1","path":"a.rs","position":[1,-2]})",
         "invalid value: integer `-2`, expected u32"},
        {R"({"workspaceId":"w1","path":"a.rs","position":"1:2"})",
         "invalid type: string \"1:2\", expected struct Position"},
        {R"(["w1","a.rs"])",
         "invalid length 2, expected struct WorkspaceSemanticQueryParams with 4 elements"},
        {R"(["w1","a.rs",[0,0],true,1])", "invalid length 5, expected fewer elements in array"},
        {R"({"workspaceId":"w1","path":"a.rs","position":[0,0],"zzz":[]})", ""},
    });

    auto object = read_ok<WorkspaceSemanticQueryParams>(
        R"({"workspaceId":"w1","path":"a.rs","position":{"line":3,"character":9}})");
    EXPECT_FALSE(object.include_declaration);
    EXPECT_EQ(object.position, (Position{3, 9}));
    auto array = read_ok<WorkspaceSemanticQueryParams>(R"(["w1","a.rs",[3,9]])");
    EXPECT_FALSE(array.include_declaration);
    EXPECT_EQ(array.position, (Position{3, 9}));
    EXPECT_TRUE(
        read_ok<WorkspaceSemanticQueryParams>(R"(["w1","a.rs",[0,0],true])").include_declaration);
}

TEST(SemanticParamsReading, DocumentIsStrictAndLeavesTheRevisionKindToValidation) {
    expect_faults<WorkspaceSemanticDocumentParams>({
        {document_json(R"("a.rs")", "null"), "invalid type: null, expected struct Revision"},
        {document_json(R"("a.rs")", R"({"kind":"bufferRevision","value":3})"), ""},
        {document_json(R"("a.rs")", R"({"kind":"whatever","value":"x"})"), ""},
        {document_json(R"("a.rs")", R"(["contentHash"])"),
         "invalid length 1, expected struct Revision with 2 elements"},
        {kDocumentHead + R"("overlayGeneration":4,"automatic":false,"note":1})",
         "unknown field `note`, expected one of `workspaceId`, `path`, `expectedRevision`, "
         "`overlayGeneration`, `automatic`"},
        // `aaa` sorts before every field, so it is reported before anything is missing.
        {R"({"aaa":1})",
         "unknown field `aaa`, expected one of `workspaceId`, `path`, `expectedRevision`, "
         "`overlayGeneration`, `automatic`"},
        {kDocumentHead + R"("overlayGeneration":-1,"automatic":false})",
         "invalid value: integer `-1`, expected u64"},
        {kDocumentHead + R"("overlayGeneration":1.0,"automatic":false})",
         "invalid type: floating point `1.0`, expected u64"},
        {kDocumentHead + R"("overlayGeneration":18446744073709551615,"automatic":null})",
         "invalid type: null, expected a boolean"},
        {kDocumentHead + R"("overlayGeneration":1})", "missing field `automatic`"},
        {R"(["w1","a.rs",["k",1],1])",
         "invalid length 4, expected struct WorkspaceSemanticDocumentParams with 5 elements"},
        {R"(["w1","a.rs",["k",1],1,true,[0,0]])",
         "invalid length 6, expected fewer elements in array"},
    });

    auto params = read_ok<WorkspaceSemanticDocumentParams>(
        R"(["w1","src/a.rs",{"kind":"bufferRevision","value":3},18446744073709551615,true])");
    EXPECT_EQ(params.path, "src/a.rs");
    EXPECT_EQ(params.expected_revision.kind, "bufferRevision");
    EXPECT_EQ(params.expected_revision.value, nlohmann::json(3u));
    EXPECT_EQ(params.overlay_generation, 18446744073709551615u);
    EXPECT_TRUE(params.automatic);
}

TEST(SemanticParamsReading, HoverReadsAsWireAndRegroups) {
    const std::string six =
        R"({"workspaceId":"w1","path":"a.rs",)"
        R"("expectedRevision":{"kind":"bufferRevision","value":3},)"
        R"("overlayGeneration":2,"automatic":true,"position":{"line":5,"character":6})";
    expect_faults<WorkspaceSemanticHoverParams>({
        {six + "}", ""},
        {six + R"(,"x":0})",
         "unknown field `x`, expected one of `workspaceId`, `path`, `expectedRevision`, "
         "`overlayGeneration`, `automatic`, `position`"},
        {kDocumentHead + R"("overlayGeneration":2,"automatic":true})", "missing field `position`"},
        {R"(["w1","a.rs",["k",1],2,true])",
         "invalid length 5, expected struct Wire with 6 elements"},
        {R"(["w1","a.rs",["k",1],2,true,[0,0],0])",
         "invalid length 7, expected fewer elements in array"},
        {R"("w1")", "invalid type: string \"w1\", expected struct Wire"},
        {"null", "invalid type: null, expected struct Wire"},
    });

    auto hover = read_ok<WorkspaceSemanticHoverParams>(six + "}");
    EXPECT_EQ(hover.document.workspace_id, "w1");
    EXPECT_EQ(hover.document.path, "a.rs");
    EXPECT_EQ(hover.document.expected_revision.kind, "bufferRevision");
    EXPECT_EQ(hover.document.overlay_generation, 2u);
    EXPECT_TRUE(hover.document.automatic);
    EXPECT_EQ(hover.position, (Position{5, 6}));

    // The text path reads through the same regrouping.
    auto from_text = read::from_json_text<WorkspaceSemanticHoverParams>(
        R"(["w1","b.rs",["k",1],0,false,[1,1]])");
    ASSERT_TRUE(from_text) << from_text.error().display();
    EXPECT_EQ(from_text->document.path, "b.rs");
    EXPECT_EQ(from_text->position, (Position{1, 1}));
}

TEST(SemanticParamsReading, SymbolsAcceptsAnyQueryAndLimitButRefusesUnknownKeys) {
    expect_faults<WorkspaceSemanticSymbolsParams>({
        {symbols_json(R"("a.rs")", R"("")", "0"), ""},
        {symbols_json(R"("a.rs")", R"("q")", "-1"), "invalid value: integer `-1`, expected usize"},
        {symbols_json(R"("a.rs")", R"("q")", "2.5"),
         "invalid type: floating point `2.5`, expected usize"},
        {symbols_json(R"("a.rs")", R"("q")", "true"),
         "invalid type: boolean `true`, expected usize"},
        {R"({"workspaceId":"w1","anchorPath":"a","overlayGeneration":0,"query":"q","limit":1,)"
         R"("path":"a"})",
         "unknown field `path`, expected one of `workspaceId`, `anchorPath`, `overlayGeneration`, "
         "`query`, `limit`"},
        {R"({"workspaceId":"w1","anchorPath":"a","overlayGeneration":0,"query":"q"})",
         "missing field `limit`"},
        {R"(["w1","a",0,"q"])",
         "invalid length 4, expected struct WorkspaceSemanticSymbolsParams with 5 elements"},
    });
    auto params = read_ok<WorkspaceSemanticSymbolsParams>(
        R"(["w1","src/lib.rs",7,"Parser",18446744073709551615])");
    EXPECT_EQ(params.anchor_path, "src/lib.rs");
    EXPECT_EQ(params.overlay_generation, 7u);
    EXPECT_EQ(params.query, "Parser");
    EXPECT_EQ(params.limit, 18446744073709551615u);
}

// ---------------------------------------------------------------------------------------------
// Validation

TEST(SemanticParamsValidation, StatusAndQueryRefuseWorkspaceIdThenEscapingPaths) {
    const std::vector<ValidationCase> status = {
        {R"({"workspaceId":"w1","path":"src/a.rs"})", ""},
        {R"({"workspaceId":"..","path":"src/a.rs"})", kInvalidWorkspaceIdMessage},
        {R"({"workspaceId":"","path":"/etc/passwd"})", kInvalidWorkspaceIdMessage},
        {R"({"workspaceId":"w1","path":"../../etc/passwd"})", kInvalidWorkspaceRelativePathMessage},
        {R"({"workspaceId":"w1","path":"/etc/passwd"})", kInvalidWorkspaceRelativePathMessage},
        {R"({"workspaceId":"w1","path":"src/../../x"})", kInvalidWorkspaceRelativePathMessage},
        {R"({"workspaceId":"w1","path":"a\u0000b"})", kInvalidWorkspaceRelativePathMessage},
        // The empty path is the request's own length rule to answer, with its own message.
        {R"({"workspaceId":"w1","path":""})", ""},
        // Names that merely contain dots stay inside.
        {R"({"workspaceId":"w1","path":"..a/b..c"})", ""},
    };
    expect_validations<WorkspaceSemanticStatusParams>(status);

    expect_validations<WorkspaceSemanticQueryParams>({
        {R"({"workspaceId":"w1","path":"src/a.rs","position":[0,0]})", ""},
        {R"({"workspaceId":".","path":"src/a.rs","position":[0,0]})", kInvalidWorkspaceIdMessage},
        {R"({"workspaceId":"w1","path":"../../etc/passwd","position":[0,0]})",
         kInvalidWorkspaceRelativePathMessage},
        {R"({"workspaceId":"w1","path":"/etc/passwd","position":[0,0]})",
         kInvalidWorkspaceRelativePathMessage},
        {R"({"workspaceId":"w1","path":"","position":[0,0]})", ""},
    });

    expect_validations<WorkspaceSemanticServerConfigureParams>({
        {R"({"workspaceId":"w1","serverId":"not-a-server","enabled":true})", ""},
        {R"({"workspaceId":"w 1","serverId":"gopls","enabled":true})", kInvalidWorkspaceIdMessage},
    });
}

TEST(SemanticParamsValidation, DocumentPathMustBeBoundedAndRelative) {
    const std::string revision = R"({"kind":"bufferRevision","value":0})";
    const std::string longest = std::string(kMaxSemanticPathBytes - 2, 'a') + "/b";
    const std::vector<std::pair<std::string, std::string_view>> paths = {
        {"src/a.rs", ""},
        {"a", ""},
        {longest, ""},
        {longest + "c", kSemanticPathMessage},
        {"", kSemanticPathMessage},
        {"../../etc/passwd", kSemanticPathMessage},
        {"/etc/passwd", kSemanticPathMessage},
        {"src/./a.rs", kSemanticPathMessage},
        {".", kSemanticPathMessage},
        {"src//a.rs", kSemanticPathMessage},
        {"src/", kSemanticPathMessage},
        {"src\\\\a.rs", kSemanticPathMessage},  // one backslash once decoded
        {"a\\u0000", kSemanticPathMessage},
        {".hidden/..x", ""},
    };
    for (const auto& [path, message] : paths) {
        auto value = support::parse_json(document_json("\"" + path + "\"", revision));
        ASSERT_TRUE(value) << path;
        auto document = read::from_json_value<WorkspaceSemanticDocumentParams>(std::move(*value));
        ASSERT_TRUE(document) << path;
        EXPECT_EQ(document->validate().text(), message) << path;
    }
}

TEST(SemanticParamsValidation, DocumentRevisionIsAContentHashOrABufferRevision) {
    const std::string upper = "sha256:" + std::string(63, 'a') + "A";
    expect_validations<WorkspaceSemanticDocumentParams>({
        {document_json(R"("a.rs")", R"({"kind":"contentHash","value":")" + kHash + R"("})"), ""},
        {document_json(R"("a.rs")", R"({"kind":"contentHash","value":")" + upper + R"("})"),
         kSemanticRevisionMessage},
        {document_json(R"("a.rs")", R"({"kind":"contentHash","value":")" + kHash + R"(0"})"),
         kSemanticRevisionMessage},
        {document_json(R"("a.rs")",
                       R"({"kind":"contentHash","value":")" + kHash.substr(7) + R"("})"),
         kSemanticRevisionMessage},
        {document_json(R"("a.rs")", R"({"kind":"contentHash","value":3})"),
         kSemanticRevisionMessage},
        {document_json(R"("a.rs")", R"({"kind":"bufferRevision","value":0})"), ""},
        {document_json(R"("a.rs")", R"({"kind":"bufferRevision","value":18446744073709551615})"),
         ""},
        {document_json(R"("a.rs")", R"({"kind":"bufferRevision","value":-1})"),
         kSemanticRevisionMessage},
        {document_json(R"("a.rs")", R"({"kind":"bufferRevision","value":3.0})"),
         kSemanticRevisionMessage},
        {document_json(R"("a.rs")", R"({"kind":"bufferRevision","value":"3"})"),
         kSemanticRevisionMessage},
        {document_json(R"("a.rs")", R"({"kind":"bufferRevision","value":null})"),
         kSemanticRevisionMessage},
        // The kinds are case-sensitive, and a hash under the buffer kind is no revision.
        {document_json(R"("a.rs")", R"({"kind":"ContentHash","value":")" + kHash + R"("})"),
         kSemanticRevisionMessage},
        {document_json(R"("a.rs")", R"({"kind":"bufferRevision","value":")" + kHash + R"("})"),
         kSemanticRevisionMessage},
        // The checks run in order: identifier, path, revision.
        {R"({"workspaceId":"","path":"/x","expectedRevision":["k",null],"overlayGeneration":0,)"
         R"("automatic":true})",
         kInvalidWorkspaceIdMessage},
        {document_json(R"("/x")", R"(["k",null])"), kSemanticPathMessage},
    });
}

TEST(SemanticParamsValidation, HoverIsValidatedAsItsDocument) {
    auto valid = read_ok<WorkspaceSemanticHoverParams>(
        R"(["w1","a.rs",["bufferRevision",1],0,false,[9,9]])");
    EXPECT_TRUE(valid.validate().is_valid());
    auto escaping = read_ok<WorkspaceSemanticHoverParams>(
        R"(["w1","../../etc/passwd",["bufferRevision",1],0,false,[0,0]])");
    EXPECT_EQ(escaping.validate().text(), kSemanticPathMessage);
    auto unknown_kind =
        read_ok<WorkspaceSemanticHoverParams>(R"(["w1","a.rs",["lineCount",1],0,false,[0,0]])");
    EXPECT_EQ(unknown_kind.validate().text(), kSemanticRevisionMessage);
}

TEST(SemanticParamsValidation, SymbolsQueryAndLimitBounds) {
    const std::string max_query = std::string(128, 'q');
    // 128 characters of two bytes each: the bound counts characters, not bytes.
    std::string wide_query;
    for (int i = 0; i < 128; ++i) wide_query += "\xC3\xA9";
    expect_validations<WorkspaceSemanticSymbolsParams>({
        {symbols_json(R"("src/lib.rs")", R"("Parser")", "1"), ""},
        {symbols_json(R"("src/lib.rs")", R"("Parser")", "200"), ""},
        {symbols_json(R"("src/lib.rs")", R"("Parser")", "0"), kSymbolQueryMessage},
        {symbols_json(R"("src/lib.rs")", R"("Parser")", "201"), kSymbolQueryMessage},
        {symbols_json(R"("src/lib.rs")", R"("")", "10"), kSymbolQueryMessage},
        {symbols_json(R"("src/lib.rs")", R"(" \t\n\u3000 ")", "10"), kSymbolQueryMessage},
        {symbols_json(R"("src/lib.rs")", "\"" + max_query + "\"", "10"), ""},
        {symbols_json(R"("src/lib.rs")", "\"" + max_query + "q\"", "10"), kSymbolQueryMessage},
        {symbols_json(R"("src/lib.rs")", "\"" + wide_query + "\"", "10"), ""},
        {symbols_json(R"("src/lib.rs")", "\"" + wide_query + "e\"", "10"), kSymbolQueryMessage},
        // White space at the ends is trimmed before counting; inside it counts.
        {symbols_json(R"("src/lib.rs")", "\"   " + max_query + "\\u00a0 \"", "10"), ""},
        {symbols_json(R"("src/lib.rs")", "\"" + max_query.substr(1) + " q\"", "10"),
         kSymbolQueryMessage},
        {symbols_json(R"("../../etc/passwd")", R"("Parser")", "1"), kSemanticPathMessage},
        {symbols_json(R"("/etc/passwd")", R"("Parser")", "1"), kSemanticPathMessage},
        {symbols_json(R"("")", R"("Parser")", "1"), kSemanticPathMessage},
        {R"({"workspaceId":"w/1","anchorPath":"/x","overlayGeneration":0,"query":"","limit":0})",
         kInvalidWorkspaceIdMessage},
        {symbols_json(R"("/x")", R"("")", "0"), kSemanticPathMessage},
    });
}

}  // namespace
}  // namespace kesto::protocol
