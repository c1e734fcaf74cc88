// The model's view of reading and Git tool results: golden renderings per tool, the shapes that
// render nothing, and the view as the run transcript uses it.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kesto-core/run/run_transcript.h"
#include "kesto-core/tools/model_view.h"

namespace kesto::core {
namespace {

using model_view::compact_tool_result;
using nlohmann::json;

std::optional<std::string> view(ToolId tool, const json& envelope, bool omit = false) {
    return compact_tool_result(tool, envelope.dump(), omit);
}

json view_document(const char* path, std::uint64_t start, std::uint64_t end, const char* source,
                   json revision, const char* content) {
    return {{"path", path},           {"range", {{"startLine", start}, {"endLine", end}}},
            {"source", source},       {"revision", std::move(revision)},
            {"content", content},     {"truncated", false},
            {"limitReason", nullptr}, {"nextLine", nullptr}};
}

json read_envelope() {
    json first =
        view_document("src/a.rs", 10, 12, "disk", {{"kind", "contentHash"}, {"value", "sha256:ab"}},
                      "one\ntwo\nthree\n");
    first["index"] = 0;
    first["ok"] = true;
    json second = view_document("b.txt", 1, 2, "gitTree",
                                {{"kind", "gitCommit"}, {"value", "abc123"}}, "x\ny");
    second.update({{"index", 1},
                   {"ok", true},
                   {"requestedRevision", "HEAD~1"},
                   {"truncated", true},
                   {"nextLine", 3}});
    json failed = {
        {"index", 2},
        {"ok", false},
        {"error", {{"code", "notFound"}, {"message", "The requested path was not found."}}}};
    json empty = view_document("e.txt", 1, 1, "bufferOverlay",
                               {{"kind", "bufferRevision"}, {"value", 7}}, "");
    empty["ok"] = true;  // no index: its position names it
    return {
        {"ok", true},
        {"value", {{"bytes", 40}, {"limit", 524288}, {"items", {first, second, failed, empty}}}},
        {"argumentAdjustments",
         {{{"parameter", "maxBytes"}, {"requested", 999999}, {"applied", 131072}},
          {{"parameter", "extra"}, {"ignored", true}},
          {{"parameter", "odd"}}}},
        {"meta", {{"message", "Repeated result."}}}};
}

TEST(ModelView, WorkspaceReadNumbersLinesAndListsItemErrors) {
    EXPECT_EQ(view(tool_ids::kWorkspaceRead, read_envelope()),
              "workspace_read: 4 items, 40 of 524288 bytes\n"
              "## [0] src/a.rs:10-12 · disk · revision sha256:ab\n"
              "10 | one\n"
              "11 | two\n"
              "12 | three\n"
              "## [1] b.txt:1-2 · git · revision commit abc123 (requested HEAD~1) · truncated by "
              "maxBytes; continue at line 3\n"
              "1 | x\n"
              "2 | y\n"
              "\\ No newline at end of file\n"
              "## [2] ? · error notFound: The requested path was not found.\n"
              "## [3] e.txt:1-1 · editor buffer · revision buffer 7\n"
              "(empty)\n"
              "(adjusted arguments: maxBytes 999999 -> 131072; extra ignored)\n"
              "(note: Repeated result.)");
    EXPECT_EQ(view(tool_ids::kWorkspaceRead, read_envelope(), true),
              "workspace_read: 4 items, 40 of 524288 bytes\n"
              "## [0] src/a.rs:10-12 · disk · revision sha256:ab\n"
              "(body omitted)\n"
              "## [1] b.txt:1-2 · git · revision commit abc123 (requested HEAD~1) · truncated by "
              "maxBytes; continue at line 3\n"
              "(body omitted)\n"
              "## [2] ? · error notFound: The requested path was not found.\n"
              "## [3] e.txt:1-1 · editor buffer · revision buffer 7\n"
              "(body omitted)\n"
              "(adjusted arguments: maxBytes 999999 -> 131072; extra ignored)\n"
              "(note: Repeated result.)");
}

TEST(ModelView, ReadContextNamesTheReferenceAndAnIncompleteRead) {
    json value = view_document("a.md", 4, 4, "disk",
                               {{"kind", "metadataHash"}, {"value", "sha256:cd"}}, "# Title");
    value.update({{"referenceId", "context_2"},
                  {"truncated", true},
                  {"limitReason", "maxBytes"},
                  {"nextLine", 5},
                  {"exactContentIncluded", false}});
    EXPECT_EQ(view(tool_ids::kWorkspaceReadContext, {{"ok", true}, {"value", value}}),
              "workspace_read_context context_2\n"
              "## a.md:4-4 · disk · revision metadata sha256:cd · truncated by maxBytes; continue "
              "at line 5\n"
              "4 | # Title\n"
              "\\ No newline at end of file\n"
              "(the referenced content was not fully included)");
    value["exactContentIncluded"] = true;
    value["revision"] = {{"kind", "snapshot"}, {"value", {{"n", 1}}}};
    EXPECT_EQ(view(tool_ids::kWorkspaceReadContext, {{"ok", true}, {"value", value}}, true),
              "workspace_read_context context_2\n"
              "## a.md:4-4 · disk · revision snapshot {\"n\":1} · truncated by maxBytes; continue "
              "at line 5\n"
              "(body omitted)");
}

TEST(ModelView, LongBodiesAreWrittenUnnumbered) {
    std::string content;
    for (int i = 0; i < 3000; ++i) content += "x\n";
    json value = view_document("big.txt", 1, 3000, "disk",
                               {{"kind", "contentHash"}, {"value", "h"}}, content.c_str());
    value["referenceId"] = "context_1";
    EXPECT_EQ(view(tool_ids::kWorkspaceReadContext, {{"ok", true}, {"value", value}}),
              "workspace_read_context context_1\n## big.txt:1-3000 · disk · revision h · lines "
              "unnumbered\n" +
                  content.substr(0, content.size() - 1));
}

json match(const char* path, std::uint64_t line, const char* text, json before = json::array(),
           json after = json::array(), bool shortened = false, const char* source = "disk") {
    return {{"path", path},
            {"range", {{"startLine", line}, {"endLine", line}}},
            {"lineText", text},
            {"lineTextTruncated", shortened},
            {"beforeContext", std::move(before)},
            {"afterContext", std::move(after)},
            {"source", source},
            {"revision", {{"kind", "metadataHash"}, {"value", "sha256:00"}}}};
}

json context(std::uint64_t line, const char* text, bool truncated = false) {
    return json::array({{{"line", line}, {"text", text}, {"truncated", truncated}}});
}

json search_envelope(json matches) {
    return {{"ok", true},
            {"value",
             {{"matches", std::move(matches)},
              {"filesScanned", 12},
              {"bytesScanned", 900},
              {"outputBytes", 300},
              {"truncated", true},
              {"limitReason", nullptr}}}};
}

TEST(ModelView, SearchGroupsConsecutiveMatchesOfOneFile) {
    const json envelope = search_envelope(
        {match("a.rs", 5, "five", context(4, "four"), context(6, "six")),
         match("a.rs", 6, "six", context(5, "five"), context(7, "seven", true)),
         match("a.rs", 10, "ten", context(9, "nine"), context(11, "eleven"), true),
         match("b.rs", 1, "b1", json::array(), json::array(), false, "bufferOverlay"),
         match("a.rs", 20, "twenty")});
    EXPECT_EQ(view(tool_ids::kWorkspaceSearch, envelope),
              "workspace_search: 5 matches in 3 files; scanned 12 files; truncated by limit, more "
              "matches may exist\n"
              "## a.rs\n"
              "4-four\n"
              "5:five\n"
              "6:six\n"
              "7-seven\n"
              "--\n"
              "9-nine\n"
              "10:ten\n"
              "11-eleven\n"
              "(shortened lines: 7, 10)\n"
              "## b.rs (editor buffer)\n"
              "1:b1\n"
              "## a.rs\n"
              "20:twenty");
    EXPECT_EQ(view(tool_ids::kWorkspaceSearch, envelope, true),
              "workspace_search: 5 matches in 3 files; scanned 12 files; truncated by limit, more "
              "matches may exist\n"
              "## a.rs\n(lines omitted)\n## b.rs (editor buffer)\n(lines omitted)\n## a.rs\n(lines "
              "omitted)");

    json single = search_envelope({match("c.rs", 3, "x")});
    single["value"]["truncated"] = false;
    EXPECT_EQ(view(tool_ids::kWorkspaceSearch, single),
              "workspace_search: 1 match in 1 file; scanned 12 files\n## c.rs\n3:x");
    json none = search_envelope(json::array());
    none["value"]["limitReason"] = "wallTime";
    EXPECT_EQ(view(tool_ids::kWorkspaceSearch, none),
              "workspace_search: no matches; scanned 12 files; truncated by wallTime, more matches "
              "may exist");
}

TEST(ModelView, GitOutputAndComparisons) {
    struct Case {
        ToolId tool;
        json value;
        const char* text;
    };
    const Case cases[] = {
        {tool_ids::kWorkspaceGit,
         {{"exitCode", 0}, {"bytes", 4}, {"stdout", "a\nb\n"}},
         "workspace_git: exit 0, 4 bytes\na\nb"},
        {tool_ids::kWorkspaceGit,
         {{"exitCode", -1}, {"bytes", 3}, {"stdout", "abc"}},
         "workspace_git: exit -1, 3 bytes\nabc\n\\ No newline at end of file"},
        {tool_ids::kWorkspaceGit,
         {{"exitCode", 128}, {"bytes", 0}, {"stdout", ""}},
         "workspace_git: exit 128, 0 bytes\n(no output)"},
        {tool_ids::kGitComparisonDiff,
         {{"operation", "diff"},
          {"headOid", "h1"},
          {"baseOid", "b1"},
          {"path", "src"},
          {"exitCode", 0},
          {"bytes", 2},
          {"stdout", "d\n"}},
         "workspace_git_comparison_diff diff: base commit b1 -> head commit h1, path src, exit 0, "
         "2 bytes\nd"},
        {tool_ids::kGitComparisonOverview,
         {{"operation", "summary"},
          {"headOid", "h1"},
          {"baseOid", nullptr},
          {"exitCode", 0},
          {"bytes", 0},
          {"stdout", ""}},
         "workspace_git_comparison_overview summary: base empty tree -> head commit h1, exit 0, 0 "
         "bytes\n(no output)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(view(c.tool, {{"ok", true}, {"value", c.value}}), c.text) << c.value.dump();
}

TEST(ModelView, OtherShapesRenderNothing) {
    const json git_ok = {{"ok", true}, {"value", {{"exitCode", 0}, {"bytes", 1}, {"stdout", "x"}}}};
    auto with = [](json envelope, const json::json_pointer& at, json value) {
        envelope[at] = std::move(value);
        return envelope;
    };
    json read = read_envelope();
    struct Case {
        const char* name;
        ToolId tool;
        std::string content;
    };
    const Case cases[] = {
        {"error envelope", tool_ids::kWorkspaceGit,
         R"({"error":{"code":"notFound","message":"m"},"ok":false})"},
        {"tool outside the set", tool_ids::kWorkspaceList, git_ok.dump()},
        {"not JSON", tool_ids::kWorkspaceGit, "{\"ok\":true,"},
        {"no value", tool_ids::kWorkspaceGit, R"({"ok":true})"},
        {"ok as text", tool_ids::kWorkspaceGit, with(git_ok, "/ok"_json_pointer, "true").dump()},
        {"exit code as float", tool_ids::kWorkspaceGit,
         with(git_ok, "/value/exitCode"_json_pointer, 0.0).dump()},
        {"exit code beyond 64 bits", tool_ids::kWorkspaceGit,
         with(git_ok, "/value/exitCode"_json_pointer, 9223372036854775808ull).dump()},
        {"negative bytes", tool_ids::kWorkspaceGit,
         with(git_ok, "/value/bytes"_json_pointer, -1).dump()},
        {"unknown source", tool_ids::kWorkspaceRead,
         with(read, "/value/items/0/source"_json_pointer, "cache").dump()},
        {"revision without kind", tool_ids::kWorkspaceRead,
         with(read, "/value/items/0/revision"_json_pointer, {{"value", "x"}}).dump()},
        {"failed item without code", tool_ids::kWorkspaceRead,
         with(read, "/value/items/2/error"_json_pointer, {{"message", "m"}}).dump()},
        {"context line with a line feed", tool_ids::kWorkspaceSearch,
         search_envelope({match("a", 1, "x", context(0, "a\nb"))}).dump()},
        {"match line with a carriage return", tool_ids::kWorkspaceSearch,
         search_envelope({match("a", 1, "x\r")}).dump()},
        {"read context without reference", tool_ids::kWorkspaceReadContext,
         json{{"ok", true}, {"value", read["value"]["items"][0]}}.dump()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compact_tool_result(c.tool, c.content, false), std::nullopt) << c.name;
}

TEST(ModelView, TheTranscriptSendsTheViewAndStoresTheJson) {
    auto transcript = RunTranscript::with_inherited({});
    const json result = {{"ok", true},
                         {"value", {{"exitCode", 0}, {"bytes", 3}, {"stdout", "ok\n"}}}};
    transcript.append_turn({"",
                            {{"c1", "workspace_git", {{"arguments", {"status"}}}}},
                            {{"c1", "workspace_git", result}}});
    const auto canonical = transcript.canonical_messages({}, "r-1");
    ASSERT_EQ(canonical.size(), 2u);
    EXPECT_EQ(std::get<models::AgentMessage::Tool>(canonical[1].value).content, result.dump());
    const auto rendered = transcript.render(canonical);
    EXPECT_EQ(std::get<models::AgentMessage::Tool>(rendered[1].value).content,
              "workspace_git: exit 0, 3 bytes\nok");
}

}  // namespace
}  // namespace kesto::core
