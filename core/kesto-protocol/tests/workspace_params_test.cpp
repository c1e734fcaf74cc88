#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-protocol/common.h"
#include "kesto-protocol/tests/support/read_fault.h"
#include "kesto-protocol/workspace.h"
#include "kesto-support/json_reader.h"

namespace kesto::protocol {
namespace {

using test_support::expect_faults;
using test_support::expect_validations;
using test_support::read_ok;

// ---------------------------------------------------------------------------------------------
// Shared small records

TEST(SharedRecordsReading, PositionRangeAndRevision) {
    expect_faults<Position>({
        {"[0,0]", ""},
        {R"({"line":4294967296,"character":0})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"line":-1,"character":0})", "invalid value: integer `-1`, expected u32"},
        {R"({"line":1.5,"character":0})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"line":1,"character":2,"offset":"ignored"})", ""},
        {R"({"line":1})", "missing field `character`"},
        {"[1]", "invalid length 1, expected struct Position with 2 elements"},
        {"null", "invalid type: null, expected struct Position"},
    });
    expect_faults<SourceRange>({
        {R"({"start":[1,2],"end":{"line":3,"character":4}})", ""},
        {R"({"start":[1,2]})", "missing field `end`"},
        {"[[1,2],[3,4],[5,6]]", "invalid length 3, expected fewer elements in array"},
        {"[[1,2]]", "invalid length 1, expected struct SourceRange with 2 elements"},
        {"[]", "invalid length 0, expected struct SourceRange with 2 elements"},
        {R"({"start":[1,2],"end":"x"})", "invalid type: string \"x\", expected struct Position"},
        // The reader does not order the two ends.
        {R"({"start":[9,9],"end":[0,0]})", ""},
    });
    expect_faults<Revision>({
        {R"({"kind":"contentHash","value":null})", ""},
        {R"({"kind":"contentHash"})", "missing field `value`"},
        {R"({"kind":5,"value":1})", "invalid type: integer `5`, expected a string"},
        {R"(["bufferRevision"])", "invalid length 1, expected struct Revision with 2 elements"},
        {R"(["bufferRevision",3,"x"])", "invalid length 3, expected fewer elements in array"},
        {R"({"kind":"k","value":[1,{"a":2}],"extra":true})", ""},
    });

    auto position = read_ok<Position>("[0,0]");
    EXPECT_EQ(position, (Position{0, 0}));
    auto revision = read_ok<Revision>(R"({"kind":"contentHash","value":null})");
    EXPECT_EQ(revision.kind, "contentHash");
    EXPECT_TRUE(revision.value.is_null());
}

TEST(SharedRecordsWriting, RangeAndRevisionKeepTheReadersShape) {
    SourceRange range{{1, 2}, {3, 4294967295u}};
    EXPECT_EQ(range.to_json_value().dump(),
              R"({"end":{"character":4294967295,"line":3},"start":{"character":2,"line":1}})");
    auto back = read::from_json_value<SourceRange>(range.to_json_value());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, range);

    Revision revision{"bufferRevision", nlohmann::json(7u)};
    EXPECT_EQ(revision.to_json_value().dump(), R"({"kind":"bufferRevision","value":7})");
    EXPECT_EQ((Revision{"contentHash", nullptr}).to_json_value().dump(),
              R"({"kind":"contentHash","value":null})");
}

TEST(SharedRecordsReading, CancelAndIdParams) {
    expect_faults<CancelRequestParams>({
        {R"({"id":7})", "invalid type: integer `7`, expected a string"},
        {R"({"id":"r-1","reason":"user"})", ""},
        {"{}", "missing field `id`"},
        {"[]", "invalid length 0, expected struct CancelRequestParams with 1 element"},
        {"null", "invalid type: null, expected struct CancelRequestParams"},
    });
    EXPECT_EQ(read_ok<CancelRequestParams>(R"({"id":" r-1 ","reason":"user"})").id, " r-1 ");

    expect_faults<IdParams>({
        {"[]", "invalid length 0, expected struct IdParams with 1 element"},
        {R"({"workspaceId":"w","extra":[]})", ""},
        {"{}", "missing field `workspaceId`"},
    });
    expect_validations<IdParams>({
        {R"({"workspaceId":"W-1"})", ""},
        {R"({"workspaceId":".."})", kInvalidWorkspaceIdMessage},
        {R"(["a b"])", kInvalidWorkspaceIdMessage},
    });
}

TEST(SharedRecordsReading, InitializeParams) {
    auto params = read_ok<InitializeParams>(
        R"({"protocolVersions":["0.40"],"client":{"name":"Kesto","version":"1.0"},"maxMessageBytes":16777216,
            "trace":"verbose"})");
    EXPECT_EQ(params.protocol_versions, std::vector<std::string>{"0.40"});
    EXPECT_EQ(params.client.name, "Kesto");
    EXPECT_EQ(params.client.version, "1.0");
    EXPECT_EQ(params.client.build, std::nullopt);
    EXPECT_EQ(params.locale, std::nullopt);
    EXPECT_EQ(params.max_message_bytes, 16777216u);
    EXPECT_TRUE(params.capabilities.is_null());

    auto array = read_ok<InitializeParams>(R"([[],["Kesto","1.0"],null,0])");
    EXPECT_TRUE(array.protocol_versions.empty());
    EXPECT_EQ(array.locale, std::nullopt);
    EXPECT_EQ(array.max_message_bytes, 0u);
    EXPECT_TRUE(array.capabilities.is_null());

    auto kept = read_ok<InitializeParams>(
        R"({"protocolVersions":["0.40","0.40"],"client":["K","1","b7"],"locale":"de","maxMessageBytes":1,
            "capabilities":[1,"x"]})");
    EXPECT_EQ(kept.protocol_versions.size(), 2u);
    EXPECT_EQ(kept.client.build, "b7");
    EXPECT_EQ(kept.locale, "de");
    EXPECT_EQ(kept.capabilities.dump(), R"([1,"x"])");

    const std::string client = R"("client":{"name":"K","version":"1"})";
    expect_faults<InitializeParams>({
        {"null", "invalid type: null, expected struct InitializeParams"},
        {R"({"protocolVersions":"0.40",)" + client + R"(,"maxMessageBytes":1})",
         "invalid type: string \"0.40\", expected a sequence"},
        {R"({"protocolVersions":[0.4],)" + client + R"(,"maxMessageBytes":1})",
         "invalid type: floating point `0.4`, expected a string"},
        {R"({"protocolVersions":[],)" + client + R"(,"maxMessageBytes":-1})",
         "invalid value: integer `-1`, expected usize"},
        {R"({"protocolVersions":[],)" + client + R"(,"maxMessageBytes":1.5})",
         "invalid type: floating point `1.5`, expected usize"},
        {R"({"protocolVersions":[],)" + client + R"(,"maxMessageBytes":1e3})",
         "invalid type: floating point `1000.0`, expected usize"},
        {R"({"protocolVersions":[],)" + client + R"(,"maxMessageBytes":1,"locale":5})",
         "invalid type: integer `5`, expected a string"},
        {R"({"protocolVersions":[],"client":{"name":"K"},"maxMessageBytes":1})",
         "missing field `version`"},
        {R"({"client":{"name":"K","version":"1"}})", "missing field `protocolVersions`"},
        {R"({"protocolVersions":[],"maxMessageBytes":1})", "missing field `client`"},
        {R"({"protocolVersions":[],)" + client + "}", "missing field `maxMessageBytes`"},
        {"[]", "invalid length 0, expected struct InitializeParams with 5 elements"},
        {R"([[]])", "invalid length 1, expected struct InitializeParams with 5 elements"},
        {R"([[],["K","1"]])", "invalid length 3, expected struct InitializeParams with 5 elements"},
        {R"([[],["K","1"],null])",
         "invalid length 3, expected struct InitializeParams with 5 elements"},
        {R"([[],["K","1"],null,1,{},0])", "invalid length 6, expected fewer elements in array"},
        {R"([[],["K"],null,1])", "invalid length 1, expected struct ClientInfo with 3 elements"},
        {R"([[],[],null,1])", "invalid length 0, expected struct ClientInfo with 3 elements"},
    });
}

// ---------------------------------------------------------------------------------------------
// The workspace-relative path check

TEST(WorkspaceRelativePath, RefusesAbsoluteParentAndEmptyPaths) {
    struct PathCase {
        std::string path;
        bool valid;
    };
    const std::vector<PathCase> cases = {
        {"a", true},
        {"src/main.rs", true},
        {"...", true},
        {"a/..b/c..", true},
        {".hidden/x", true},
        {"", false},
        {"/", false},
        {"/etc/passwd", false},
        {"..", false},
        {"../a", false},
        {"a/..", false},
        {"a/../../b", false},
        {std::string("a\0/b", 4), false},
    };
    for (const auto& c : cases) {
        auto message = validate_workspace_relative_path(c.path);
        EXPECT_EQ(message.is_valid(), c.valid) << c.path;
        EXPECT_EQ(message.text(), c.valid ? "" : kInvalidWorkspaceRelativePathMessage) << c.path;
    }
}

// ---------------------------------------------------------------------------------------------
// workspace/open

std::string open_params(std::string_view policy_member, std::string_view extra = "") {
    std::string json =
        R"({"workspaceId":"W-1","displayName":"Demo","rootUri":"file:///tmp/demo",
            "agentAccessMode":"readOnlyByDefault",
            "agentMutationCapabilities":["replaceText","createFile","deleteFile"],
            "grant":{"kind":"nativePath"},"caseSensitivity":"sensitive","pathSeparator":"/")";
    if (!policy_member.empty()) json += "," + std::string(policy_member);
    if (!extra.empty()) json += "," + std::string(extra);
    return json + "}";
}

const char* const kOpenKeys =
    "expected one of `workspaceId`, `displayName`, `rootUri`, `agentAccessMode`, "
    "`agentMutationCapabilities`, "
    "`grant`, `policy`, `caseSensitivity`, `pathSeparator`";

TEST(WorkspaceOpenParamsReading, Faults) {
    const std::string head =
        R"("W-1","Demo","file:///tmp/demo","readOnlyByDefault",["replaceText","createFile","deleteFile"],)"
        R"(["nativePath"])";
    expect_faults<WorkspaceOpenParams>({
        {"null", "invalid type: null, expected struct WorkspaceOpenParams"},
        {"{}", "missing field `workspaceId`"},
        {open_params(""), ""},
        {open_params(R"("policy":null)"), "invalid type: null, expected struct WorkspacePolicy"},
        {open_params("", R"("rootPath":"/tmp")"),
         std::string("unknown field `rootPath`, ") + kOpenKeys},
        {open_params(R"("policy":[true,[],"withinRoot",1])"),
         "invalid length 4, expected fewer elements in array"},
        {open_params(R"("policy":{"excludeGlobs":null})"),
         "invalid type: null, expected a sequence"},
        {open_params(R"("policy":{"excludeGlobs":["*.o",3]})"),
         "invalid type: integer `3`, expected a string"},
        {open_params(R"("policy":{"respectGitIgnore":null})"),
         "invalid type: null, expected a boolean"},
        {R"({"workspaceId":"w","displayName":"d","rootUri":"u","agentAccessMode":"readOnlyByDefault",
            "agentMutationCapabilities":[],"grant":[],"caseSensitivity":"c","pathSeparator":"/"})",
         "invalid length 0, expected struct WorkspaceGrant with 2 elements"},
        {R"({"workspaceId":"w","displayName":"d","rootUri":"u","agentAccessMode":"readOnlyByDefault",
            "agentMutationCapabilities":[],"grant":{},"caseSensitivity":"c","pathSeparator":"/"})",
         "missing field `kind`"},
        {R"({"workspaceId":"w","displayName":"d","rootUri":"u","agentAccessMode":"readOnlyByDefault",
            "agentMutationCapabilities":[],"grant":["nativePath",null,1],"caseSensitivity":"c","pathSeparator":"/"})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"workspaceId":"w","displayName":"d","rootUri":"u","agentAccessMode":"readOnlyByDefault",
            "agentMutationCapabilities":[],"grant":{"kind":"bookmark"},"caseSensitivity":"c","pathSeparator":"/"})",
         "unknown variant `bookmark`, expected one of `nativePath`, `sandboxInherited`, "
         "`securityScopedBookmark`"},
        {R"({"workspaceId":"w","displayName":"d","rootUri":"u","agentAccessMode":"readWrite",
            "agentMutationCapabilities":[],"grant":["nativePath"],"caseSensitivity":"c","pathSeparator":"/"})",
         "unknown variant `readWrite`, expected `readOnlyByDefault`"},
        {R"({"workspaceId":"w","displayName":"d","rootUri":"u","agentAccessMode":"readOnlyByDefault",
            "agentMutationCapabilities":"replaceText","grant":["nativePath"],"caseSensitivity":"c","pathSeparator":"/"})",
         "invalid type: string \"replaceText\", expected a sequence"},
        {R"({"workspaceId":"w","displayName":"d","rootUri":"u","agentAccessMode":"readOnlyByDefault",
            "agentMutationCapabilities":["replaceText","renameFile"],"grant":["nativePath"],"caseSensitivity":"c",
            "pathSeparator":"/"})",
         "unknown variant `renameFile`, expected one of `replaceText`, `createFile`, `deleteFile`"},
        {R"({"workspaceId":"w","displayName":"d","rootUri":"u","agentAccessMode":"readOnlyByDefault",
            "grant":["nativePath"],"caseSensitivity":"c","pathSeparator":"/"})",
         "missing field `agentMutationCapabilities`"},
        // Array form: only the policy may be left out, and the two texts after it are required.
        {"[" + head + R"(,{},"sensitive","/"])", ""},
        {"[" + head + "]", "invalid length 7, expected struct WorkspaceOpenParams with 9 elements"},
        {"[" + head + ",{}]",
         "invalid length 7, expected struct WorkspaceOpenParams with 9 elements"},
        {"[" + head + R"(,{},"sensitive"])",
         "invalid length 8, expected struct WorkspaceOpenParams with 9 elements"},
        {"[" + head + R"(,{},"sensitive","/",0])",
         "invalid length 10, expected fewer elements in array"},
        {R"(["W-1","Demo","file:///tmp/demo","readOnlyByDefault",[]])",
         "invalid length 5, expected struct WorkspaceOpenParams with 9 elements"},
        {"[]", "invalid length 0, expected struct WorkspaceOpenParams with 9 elements"},
    });
}

TEST(WorkspaceOpenParamsReading, PolicyAndGrantDefaults) {
    auto without_policy = read_ok<WorkspaceOpenParams>(open_params(""));
    EXPECT_EQ(without_policy.policy, WorkspacePolicy{});
    EXPECT_TRUE(without_policy.policy.respect_git_ignore);
    EXPECT_TRUE(without_policy.policy.exclude_globs.empty());
    EXPECT_EQ(without_policy.policy.symlinks, "withinRoot");
    EXPECT_EQ(without_policy.grant.kind, GrantKind::NativePath);
    EXPECT_EQ(without_policy.grant.bookmark_base64, std::nullopt);
    EXPECT_EQ(without_policy.root_uri, "file:///tmp/demo");
    EXPECT_EQ(without_policy.case_sensitivity, "sensitive");
    EXPECT_EQ(without_policy.path_separator, "/");

    EXPECT_EQ(read_ok<WorkspaceOpenParams>(open_params(R"("policy":{})")).policy,
              WorkspacePolicy{});
    EXPECT_EQ(read_ok<WorkspaceOpenParams>(open_params(R"("policy":[])")).policy,
              WorkspacePolicy{});

    auto only_globs = read_ok<WorkspaceOpenParams>(
        open_params(R"("policy":{"excludeGlobs":["target/**","*.o"]})"));
    EXPECT_TRUE(only_globs.policy.respect_git_ignore);
    EXPECT_EQ(only_globs.policy.exclude_globs, (std::vector<std::string>{"target/**", "*.o"}));
    EXPECT_EQ(only_globs.policy.symlinks, "withinRoot");

    const WorkspacePolicy no_git_ignore{false, {}, "withinRoot"};
    EXPECT_EQ(read_ok<WorkspaceOpenParams>(open_params(R"("policy":[false])")).policy,
              no_git_ignore);
    EXPECT_EQ(
        read_ok<WorkspaceOpenParams>(open_params(R"("policy":{"respectGitIgnore":false,"x":1})"))
            .policy,
        no_git_ignore);

    for (const char* grant : {R"({"kind":"nativePath"})", R"(["nativePath"])",
                              R"({"kind":"nativePath","bookmarkBase64":null,"extra":{}})",
                              R"({"kind":{"nativePath":null}})"}) {
        auto json =
            std::string(R"({"workspaceId":"w","displayName":"d","rootUri":"u",)") +
            R"("agentAccessMode":"readOnlyByDefault","agentMutationCapabilities":[],"grant":)" +
            grant + R"(,"caseSensitivity":"c","pathSeparator":"/"})";
        auto params = read_ok<WorkspaceOpenParams>(json);
        EXPECT_EQ(params.grant.kind, GrantKind::NativePath) << grant;
        EXPECT_EQ(params.grant.bookmark_base64, std::nullopt) << grant;
        EXPECT_TRUE(params.agent_mutation_capabilities.empty());
    }
    auto bookmarked = read_ok<WorkspaceGrant>(R"(["securityScopedBookmark","Ym9vaw=="])");
    EXPECT_EQ(bookmarked.kind, GrantKind::SecurityScopedBookmark);
    EXPECT_EQ(bookmarked.bookmark_base64, "Ym9vaw==");
}

std::string open_with_capabilities(std::string_view capabilities,
                                   std::string_view workspace = "W-1") {
    return R"({"workspaceId":")" + std::string(workspace) +
           R"(","displayName":"d","rootUri":"u","agentAccessMode":"readOnlyByDefault",)"
           R"("agentMutationCapabilities":)" +
           std::string(capabilities) +
           R"(,"grant":["nativePath"],"caseSensitivity":"c","pathSeparator":"/"})";
}

TEST(WorkspaceOpenParamsValidation, IdentifierThenExactMutationSet) {
    const std::string_view set = kUnsupportedMutationSetMessage;
    expect_validations<WorkspaceOpenParams>({
        {open_with_capabilities(R"(["replaceText","createFile","deleteFile"])"), ""},
        {open_with_capabilities(R"(["createFile","replaceText","deleteFile"])"), set},
        {open_with_capabilities(R"(["replaceText","createFile"])"), set},
        {open_with_capabilities(R"(["replaceText","createFile","deleteFile","deleteFile"])"), set},
        {open_with_capabilities(R"(["replaceText","replaceText","createFile","deleteFile"])"), set},
        {open_with_capabilities("[]"), set},
        {open_with_capabilities(R"(["replaceText","createFile","deleteFile"])", ".."),
         kInvalidWorkspaceIdMessage},
        {open_with_capabilities("[]", "a/b"), kInvalidWorkspaceIdMessage},
    });
}

// ---------------------------------------------------------------------------------------------
// workspace/overlay.update and workspace/reference.resolve

TEST(OverlayParamsReading, Faults) {
    expect_faults<OverlayUpdateParams>({
        {R"({"workspaceId":"w","generation":1,"mode":"replace","note":{"any":1}})", ""},
        {R"({"workspaceId":"w","generation":1,"mode":"replace","baseGeneration":null})", ""},
        {R"({"workspaceId":"w","generation":-1,"mode":"replace"})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"workspaceId":"w","generation":1.5,"mode":"replace"})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"workspaceId":"w","generation":0,"mode":"replace"})", ""},
        {R"({"workspaceId":"w","generation":18446744073709551615,"mode":"replace"})", ""},
        {R"({"workspaceId":"w","generation":18446744073709551616,"mode":"replace"})",
         "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {R"({"workspaceId":"w","generation":1,"mode":"merge"})",
         "unknown variant `merge`, expected `replace` or `delta`"},
        {R"({"generation":1})", "missing field `workspaceId`"},
        {R"({"workspaceId":"w"})", "missing field `generation`"},
        {R"({"workspaceId":"w","generation":1})", "missing field `mode`"},
        {R"({"workspaceId":"w","generation":1,"mode":"delta","upserts":null})",
         "invalid type: null, expected a sequence"},
        {R"({"workspaceId":"w","generation":1,"mode":"delta","removes":null})",
         "invalid type: null, expected a sequence"},
        {R"({"workspaceId":"w","generation":1,"mode":"delta","removes":["a",1]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"workspaceId":"w","generation":1,"mode":"delta","upserts":[{"path":"a","bufferRevision":1}]})",
         "missing field `content`"},
        // The faulty second document is reported alone; the first is dropped with the record.
        {R"({"workspaceId":"w","generation":1,"mode":"delta",
             "upserts":[["a",1,null,"x"],{"path":"b","bufferRevision":"1","content":"y"}]})",
         "invalid type: string \"1\", expected u64"},
        {R"({"workspaceId":"w","generation":1,"mode":"delta","upserts":[["a",1,"rust"]]})",
         "invalid length 3, expected struct OverlayDocument with 4 elements"},
        {R"({"workspaceId":"w","generation":1,"mode":"delta","upserts":[["a",1]]})",
         "invalid length 3, expected struct OverlayDocument with 4 elements"},
        {R"({"workspaceId":"w","generation":1,"mode":"delta","upserts":[["a"]]})",
         "invalid length 1, expected struct OverlayDocument with 4 elements"},
        {R"({"workspaceId":"w","generation":1,"mode":"delta","upserts":[["a",1,null,"x",5]]})",
         "invalid length 5, expected fewer elements in array"},
        {R"({"workspaceId":"w","generation":1,"mode":"delta","upserts":["a"]})",
         "invalid type: string \"a\", expected struct OverlayDocument"},
        {R"(["w",1])", "invalid length 2, expected struct OverlayUpdateParams with 6 elements"},
        {R"(["w",1,null])",
         "invalid length 3, expected struct OverlayUpdateParams with 6 elements"},
        {R"(["w",1,null,"replace"])", ""},
        {R"(["w",1,0,"replace",[]])", ""},
        {R"(["w",1,0,"replace",[],[]])", ""},
        {R"(["w",1,0,"replace",[],[],0])", "invalid length 7, expected fewer elements in array"},
        {"[]", "invalid length 0, expected struct OverlayUpdateParams with 6 elements"},
        {"null", "invalid type: null, expected struct OverlayUpdateParams"},
    });
}

TEST(OverlayParamsReading, Values) {
    auto minimal = read_ok<OverlayUpdateParams>(
        R"({"workspaceId":"w","generation":4,"mode":"replace","note":1})");
    EXPECT_EQ(minimal.generation, 4u);
    EXPECT_EQ(minimal.base_generation, std::nullopt);
    EXPECT_EQ(minimal.mode, OverlayMode::Replace);
    EXPECT_TRUE(minimal.upserts.empty());
    EXPECT_TRUE(minimal.removes.empty());

    auto full = read_ok<OverlayUpdateParams>(
        R"({"workspaceId":"w","generation":5,"baseGeneration":4,"mode":"delta",
            "upserts":[{"path":"src/a.rs","bufferRevision":9,"languageId":null,"content":"fn a() {}"},
                       ["src/b.py",2,"python","x = 1\n"]],
            "removes":["old.txt","old.txt"]})");
    EXPECT_EQ(full.base_generation, 4u);
    EXPECT_EQ(full.mode, OverlayMode::Delta);
    ASSERT_EQ(full.upserts.size(), 2u);
    EXPECT_EQ(full.upserts[0].path, "src/a.rs");
    EXPECT_EQ(full.upserts[0].buffer_revision, 9u);
    EXPECT_EQ(full.upserts[0].language_id, std::nullopt);
    EXPECT_EQ(full.upserts[0].content, "fn a() {}");
    EXPECT_EQ(full.upserts[1].language_id, "python");
    EXPECT_EQ(full.upserts[1].content, "x = 1\n");
    EXPECT_EQ(full.removes, (std::vector<std::string>{"old.txt", "old.txt"}));
}

// Paths are the workspace backend's to refuse, so that they are answered as workspace path errors.
TEST(OverlayParamsValidation, OnlyTheIdentifierIsChecked) {
    expect_validations<OverlayUpdateParams>({
        {R"({"workspaceId":"W-1","generation":1,"mode":"replace"})", ""},
        {R"({"workspaceId":"..","generation":1,"mode":"replace"})", kInvalidWorkspaceIdMessage},
        {R"({"workspaceId":"..","generation":1,"mode":"replace","removes":["/etc/passwd"]})",
         kInvalidWorkspaceIdMessage},
        {R"({"workspaceId":"W-1","generation":1,"mode":"delta",
             "upserts":[["/etc/passwd",1,null,""],["src/../../x",1,null,""]],
             "removes":["../b",""]})",
         ""},
    });
}

TEST(ReferenceResolveParams, ReadingAndValidation) {
    expect_faults<WorkspaceReferenceResolveParams>({
        {R"({"workspaceId":"w","reference":"src/a.rs:10"})", ""},
        {R"({"workspaceId":"w","reference":"r","limit":null})",
         "invalid type: null, expected usize"},
        {R"({"workspaceId":"w","reference":"r","limit":-3})",
         "invalid value: integer `-3`, expected usize"},
        {R"({"workspaceId":"w","reference":"r","limit":0,"unknown":null})", ""},
        {R"({"workspaceId":"w"})", "missing field `reference`"},
        {R"({"reference":"r"})", "missing field `workspaceId`"},
        {R"(["w"])",
         "invalid length 1, expected struct WorkspaceReferenceResolveParams with 3 elements"},
        {R"(["w","r",5,6])", "invalid length 4, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct WorkspaceReferenceResolveParams"},
    });
    EXPECT_EQ(
        read_ok<WorkspaceReferenceResolveParams>(R"({"workspaceId":"w","reference":"r"})").limit,
        20u);
    EXPECT_EQ(read_ok<WorkspaceReferenceResolveParams>(R"(["w","r"])").limit, 20u);
    EXPECT_EQ(read_ok<WorkspaceReferenceResolveParams>(R"(["w","r",0])").limit, 0u);

    expect_validations<WorkspaceReferenceResolveParams>({
        {R"({"workspaceId":"W-1","reference":"../../etc/passwd"})", ""},
        {R"({"workspaceId":"","reference":"r"})", kInvalidWorkspaceIdMessage},
    });
}

// ---------------------------------------------------------------------------------------------
// workspace/file.search and workspace/content.search

TEST(SearchParamsReading, FileSearch) {
    expect_faults<WorkspaceFileSearchParams>({
        {R"({"workspaceId":"w","limit":null})", "invalid type: null, expected usize"},
        {R"({"workspaceId":"w","limit":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"workspaceId":"w","query":null})", "invalid type: null, expected a string"},
        {R"({"workspaceId":"w","includeHidden":null})", "invalid type: null, expected a boolean"},
        {R"({"workspaceId":"w","includeGitIgnored":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        // The content search's keys mean nothing here, whatever their value.
        {R"({"workspaceId":"w","mode":42,"path":null})", ""},
        {"{}", "missing field `workspaceId`"},
        {"[]", "invalid length 0, expected struct WorkspaceFileSearchParams with 5 elements"},
        {R"(["w","q",1,true,false,0])", "invalid length 6, expected fewer elements in array"},
    });
    auto defaults = read_ok<WorkspaceFileSearchParams>(R"(["w"])");
    EXPECT_EQ(defaults.workspace_id, "w");
    EXPECT_EQ(defaults.query, "");
    EXPECT_EQ(defaults.limit, 100u);
    EXPECT_FALSE(defaults.include_hidden);
    EXPECT_FALSE(defaults.include_git_ignored);

    auto given = read_ok<WorkspaceFileSearchParams>(R"(["w","main",0,true,true])");
    EXPECT_EQ(given.query, "main");
    EXPECT_EQ(given.limit, 0u);
    EXPECT_TRUE(given.include_hidden);
    EXPECT_TRUE(given.include_git_ignored);
}

TEST(SearchParamsReading, ContentSearch) {
    expect_faults<WorkspaceContentSearchParams>({
        {R"({"workspaceId":"w","mode":null,"caseMode":null,"path":null})", ""},
        {R"({"workspaceId":"w","mode":"fuzzy"})",
         "unknown variant `fuzzy`, expected `literal` or `regex`"},
        {R"({"workspaceId":"w","caseMode":"upper"})",
         "unknown variant `upper`, expected one of `smart`, `sensitive`, `insensitive`"},
        {R"({"workspaceId":"w","mode":1})", "invalid type: integer `1`, expected string or map"},
        {R"({"workspaceId":"w","includeGlobs":null})", "invalid type: null, expected a sequence"},
        {R"({"workspaceId":"w","excludeGlobs":["*.md",1]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"workspaceId":"w","wholeWord":null})", "invalid type: null, expected a boolean"},
        {R"({"workspaceId":"w","path":7})", "invalid type: integer `7`, expected a string"},
        {R"({"workspaceId":"w","limit":null})", "invalid type: null, expected usize"},
        {R"({"workspaceId":"w","contextLines":3})", ""},
        {"[]", "invalid length 0, expected struct WorkspaceContentSearchParams with 11 elements"},
        {R"(["w","q",1,false,false,null,null,false,null,[],[],0])",
         "invalid length 12, expected fewer elements in array"},
        {R"(["w","q",1,false,false,"regex"])", ""},
    });
    auto defaults = read_ok<WorkspaceContentSearchParams>(R"({"workspaceId":"w"})");
    EXPECT_EQ(defaults.query, "");
    EXPECT_EQ(defaults.limit, 100u);
    EXPECT_FALSE(defaults.include_hidden);
    EXPECT_FALSE(defaults.include_git_ignored);
    EXPECT_EQ(defaults.mode, std::nullopt);
    EXPECT_EQ(defaults.case_mode, std::nullopt);
    EXPECT_FALSE(defaults.whole_word);
    EXPECT_EQ(defaults.path, std::nullopt);
    EXPECT_TRUE(defaults.include_globs.empty());
    EXPECT_TRUE(defaults.exclude_globs.empty());

    auto given = read_ok<WorkspaceContentSearchParams>(
        R"(["w","fn main",5,true,true,"regex",{"insensitive":null},true,"src",["*.rs","*.rs"],["target/**"]])");
    EXPECT_EQ(given.query, "fn main");
    EXPECT_EQ(given.limit, 5u);
    EXPECT_EQ(given.mode, contract::KAPWorkspaceSearchMode::regex);
    EXPECT_EQ(given.case_mode, contract::KAPWorkspaceSearchCaseMode::insensitive);
    EXPECT_TRUE(given.whole_word);
    EXPECT_EQ(given.path, "src");
    EXPECT_EQ(given.include_globs, (std::vector<std::string>{"*.rs", "*.rs"}));
    EXPECT_EQ(given.exclude_globs, std::vector<std::string>{"target/**"});
}

TEST(SearchParamsValidation, IdentifierAndScopePath) {
    expect_validations<WorkspaceFileSearchParams>({
        {R"({"workspaceId":"W-1","query":"","limit":0})", ""},
        {R"({"workspaceId":"."})", kInvalidWorkspaceIdMessage},
    });
    expect_validations<WorkspaceContentSearchParams>({
        {R"({"workspaceId":"W-1"})", ""},
        {R"({"workspaceId":"W-1","path":null})", ""},
        {R"({"workspaceId":"W-1","path":"src/lib"})", ""},
        {R"({"workspaceId":"W-1","path":"../other"})", kInvalidWorkspaceRelativePathMessage},
        {R"({"workspaceId":"W-1","path":"/home"})", kInvalidWorkspaceRelativePathMessage},
        {R"({"workspaceId":"W-1","path":""})", kInvalidWorkspaceRelativePathMessage},
        {R"({"workspaceId":"","path":"../other"})", kInvalidWorkspaceIdMessage},
    });
}

}  // namespace
}  // namespace kesto::protocol
