// Canonical texts of values, the intents by which a batch merges calls, and the digests by which
// the batch commit recognises a result that brings nothing new.

#include <string>

#include <gtest/gtest.h>

#include "kesto-core/tests/support/json_text.h"
#include "kesto-core/tools/canonical.h"

namespace kesto::core {
namespace {

using canonical::canonical_tool_intent;
using canonical::canonical_value_text;
using nlohmann::json;
using prompt::tool_result_digest;
using testing::parse;

models::AgentToolCall canonical_call(const char* name, const char* arguments,
                                     const char* id = "c1") {
    return {id, name, parse(arguments)};
}

TEST(CanonicalValueText, WritesOneTextPerValue) {
    struct Case {
        const char* value;
        const char* text;
    };
    const Case cases[] = {
        {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
        {R"( { "z" : { "y" : 1 , "x" : [ ] } , "a\"b" : 1 } )", R"({"a\"b":1,"z":{"x":[],"y":1}})"},
        {R"("line\nfeed\u0001 tab\t quote\" slash\\ é")",
         R"("line\nfeed\u0001 tab\t quote\" slash\\ é")"},
        {R"([1.5,10.0,-3,18446744073709551615,"x"])", R"([1.5,10.0,-3,18446744073709551615,"x"])"},
        {R"({"B":1,"a":2,"é":3,"_":4})", R"({"B":1,"_":4,"a":2,"é":3})"},
        {"{}", "{}"},
        {"null", "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(canonical_value_text(parse(c.value)), c.text) << c.value;
}

TEST(CanonicalValueText, EqualValuesInDifferentMemberOrdersGiveEqualTexts) {
    const json a = parse(R"({"items":[{"path":"x","startLine":2,"endLine":9}],"mode":"regex"})");
    const json b = parse(R"({"mode":"regex","items":[{"endLine":9,"path":"x","startLine":2}]})");
    EXPECT_EQ(canonical_value_text(a), canonical_value_text(b));
    EXPECT_EQ(canonical_value_text(a), a.dump());
}

TEST(CanonicalToolIntent, NormalisesOnlyTheComparisonTools) {
    struct Case {
        const char* name;
        const char* arguments;
        const char* intent;
    };
    const Case cases[] = {
        {"workspace_read", R"({"items":[{"path":"x"}]})",
         R"(workspace_read:{"items":[{"path":"x"}]})"},
        {"workspace_git_comparison_diff", R"({"operation":"diff","path":" . ","maxBytes":10})",
         R"(workspace_git_comparison_diff:{"maxBytes":10})"},
        {"workspace_git_comparison_diff", R"({"maxBytes":10})",
         R"(workspace_git_comparison_diff:{"maxBytes":10})"},
        {"workspace_git_comparison_diff", R"({"path":""})", "workspace_git_comparison_diff:{}"},
        {"workspace_git_comparison_diff", R"({"operation":"stat","path":"src"})",
         R"(workspace_git_comparison_diff:{"operation":"stat","path":"src"})"},
        {"workspace_git_comparison_overview", R"({"path":"src","operation":"summary"})",
         R"(workspace_git_comparison_overview:{"operation":"summary"})"},
        // Other tools keep a "path" of "."; arguments that are not an object stay as they are.
        {"workspace_list", R"({"path":"."})", R"(workspace_list:{"path":"."})"},
        {"workspace_git_comparison_diff", R"(["diff"])",
         R"(workspace_git_comparison_diff:["diff"])"},
        {"no_such_tool", R"({"b":2,"a":1})", R"(no_such_tool:{"a":1,"b":2})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(canonical_tool_intent(canonical_call(c.name, c.arguments)), c.intent)
            << c.arguments;
    }
}

TEST(ToolResultDigest, RepeatedResultsGiveEqualDigests) {
    // Same output, calls differing only in maxBytes: one digest.
    const json git_ok = parse(R"({"ok":true,"value":{"bytes":4,"exitCode":0,"stdout":"abc\n"}})");
    const auto git_a = canonical_call("workspace_git", R"({"arguments":["log"],"maxBytes":100})");
    const auto git_b =
        canonical_call("workspace_git", R"({"maxBytes":9000,"arguments":["log"]})", "c2");
    EXPECT_EQ(tool_result_digest(git_a, git_ok), tool_result_digest(git_b, git_ok));
    EXPECT_EQ(tool_result_digest(git_a, git_ok),
              R"(workspace_git:{"arguments":["log"]}=>{"ok":true,"value":)"
              R"({"bytes":4,"exitCode":0,"stdout":"abc\n"}})");
    // A non-zero exit keeps maxBytes in the key.
    const json git_failed = parse(R"({"ok":true,"value":{"bytes":0,"exitCode":1,"stdout":""}})");
    EXPECT_NE(tool_result_digest(git_a, git_failed), tool_result_digest(git_b, git_failed));

    // The batch commit's "meta" never changes the digest.
    json with_meta = git_ok;
    with_meta["meta"] = {{"message", "repeated"}};
    EXPECT_EQ(tool_result_digest(git_a, with_meta), tool_result_digest(git_a, git_ok));

    // Two failing calls with different arguments differ; the same failure twice does not.
    const json failed = parse(R"({"error":{"code":"notFound","message":"m"},"ok":false})");
    const auto list_a = canonical_call("workspace_list", R"({"path":"a"})");
    const auto list_b = canonical_call("workspace_list", R"({"path":"b"})");
    EXPECT_NE(tool_result_digest(list_a, failed), tool_result_digest(list_b, failed));
    EXPECT_EQ(tool_result_digest(list_a, failed),
              R"(workspace_list:{"path":"a"}=>error:{"code":"notFound","message":"m"})");
    EXPECT_EQ(tool_result_digest(list_a, parse(R"({"ok":false})")),
              R"(workspace_list:{"path":"a"}=>error:null)");
}

TEST(ToolResultDigest, ComparisonArgumentFailuresAndFullReadsAreKeyedByToolName) {
    const json invalid =
        parse(R"({"error":{"code":"invalidArguments","message":"bad"},"ok":false})");
    const auto diff_a = canonical_call("workspace_git_comparison_diff", R"({"path":"a"})");
    const auto diff_b =
        canonical_call("workspace_git_comparison_diff", R"({"path":"b","maxBytes":5})");
    EXPECT_EQ(tool_result_digest(diff_a, invalid), tool_result_digest(diff_b, invalid));
    EXPECT_TRUE(
        tool_result_digest(diff_a, invalid).starts_with("workspace_git_comparison_diff=>error:"));

    const char* document =
        R"({"bytes":2,"content":"x\n","limitReason":null,"nextLine":null,"path":"src/a.rs",)"
        R"("range":{"endLine":1,"startLine":1},"revision":{"kind":"contentHash","value":"sha256:00"},)"
        R"("source":"disk","truncated":false)";
    const json read_ok = parse((std::string(R"({"ok":true,"value":{"items":[)") + document +
                                R"(,"index":0,"ok":true}],"bytes":2,"limit":524288}})")
                                   .c_str());
    const auto read_a = canonical_call("workspace_read", R"({"items":[{"path":"src/a.rs"}]})");
    const auto read_b =
        canonical_call("workspace_read", R"({"items":[{"path":"./src/a.rs","maxBytes":9}]})");
    EXPECT_EQ(tool_result_digest(read_a, read_ok), tool_result_digest(read_b, read_ok));
    EXPECT_TRUE(tool_result_digest(read_a, read_ok).starts_with("workspace_read=>{"));

    // An item that failed keeps the call's intent in the key.
    const json read_partial = parse(
        (std::string(R"({"ok":true,"value":{"items":[)") + document +
         R"(,"index":0,"ok":true},{"error":{"code":"notFound","message":"m"},"index":1,"ok":false,)"
         R"("path":"b"}],"bytes":2,"limit":524288}})")
            .c_str());
    EXPECT_NE(tool_result_digest(read_a, read_partial), tool_result_digest(read_b, read_partial));

    const json context_ok = parse((std::string(R"({"ok":true,"value":)") + document +
                                   R"(,"exactContentIncluded":true,"referenceId":"context_1"}})")
                                      .c_str());
    const auto context_a =
        canonical_call("workspace_read_context", R"({"referenceId":"context_1"})");
    const auto context_b =
        canonical_call("workspace_read_context", R"({"referenceId":"context_1","maxBytes":100})");
    EXPECT_EQ(tool_result_digest(context_a, context_ok), tool_result_digest(context_b, context_ok));
    EXPECT_TRUE(tool_result_digest(context_a, context_ok).starts_with("workspace_read_context=>{"));
}

}  // namespace
}  // namespace kesto::core
