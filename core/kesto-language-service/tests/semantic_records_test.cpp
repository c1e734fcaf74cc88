#include "kesto-language-service/semantic_records.h"

#include <gtest/gtest.h>

#include "kesto-support/json_reader.h"

namespace kesto::lsp {
namespace {

EditorEdit edit(std::uint64_t line, std::string text) {
    EditorEdit e;
    e.range.start = {line, 0};
    e.range.end = {line, 3};
    e.newText = std::move(text);
    return e;
}

TEST(SemanticRecords, WriteTheirMembersInOrderLeavingOutOnlyWhatMayBeLeftOut) {
    EditorCompletionItem bare;
    bare.handle = "7:1";
    bare.label = "size";

    EditorCompletionItem full = bare;
    full.detail = "std::size_t";
    full.documentation = "Returns \"n\"\\\n\t\x01";
    full.sortText = "a";
    full.filterText = "size";
    full.insertFormat = contract::KAPEditorInsertFormat::snippet;
    full.edit = edit(4294967296, "size()");
    full.additionalEdits = {edit(0, "#include <x>\n")};
    full.resolved = true;
    full.unavailableReason = "r";

    EditorCompletionItem with_edit = bare;
    with_edit.edit = edit(1, "é");

    EditorSignature no_parameter{"f(int a)", std::nullopt, std::nullopt, std::nullopt};
    EditorSignature at_zero{"g(x)", "doc", 0, 1};

    OutlineSymbol leaf{"inner", "Field", std::nullopt, {{1, 2}, {1, 9}}, {{1, 4}, {1, 9}}, {}};
    OutlineSymbol parent{"Outer", "Class", "struct", {{0, 0}, {3, 1}}, {{0, 7}, {0, 12}}, {leaf}};
    SymbolOutline outline{SemanticServerId::Clangd, 3, true, {parent}, false};

    struct Case {
        const char* name;
        std::string written;
        std::string expected;
    };
    const Case cases[] = {
        {"bare completion item", to_compact_json(bare),
         R"j({"handle":"7:1","label":"size","insertFormat":"plain","additionalEdits":[],"resolved":false})j"},
        {"edit before empty additional edits", to_compact_json(with_edit),
         R"j({"handle":"7:1","label":"size","insertFormat":"plain","edit":{"range":{"start":{"line":1,"character":0},"end":{"line":1,"character":3}},"newText":"é"},"additionalEdits":[],"resolved":false})j"},
        {"full completion item", to_compact_json(full),
         R"j({"handle":"7:1","label":"size","detail":"std::size_t","documentation":"Returns \"n\"\\\n\t\u0001","sortText":"a","filterText":"size","insertFormat":"snippet","edit":{"range":{"start":{"line":4294967296,"character":0},"end":{"line":4294967296,"character":3}},"newText":"size()"},"additionalEdits":[{"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":3}},"newText":"#include <x>\n"}],"resolved":true,"unavailableReason":"r"})j"},
        {"signatures", to_compact_json(std::vector<EditorSignature>{no_parameter, at_zero}),
         R"j([{"label":"f(int a)"},{"label":"g(x)","documentation":"doc","activeParameterStart":0,"activeParameterEnd":1}])j"},
        {"no signatures", to_compact_json(std::vector<EditorSignature>{}), "[]"},
        {"outline", to_compact_json(outline),
         R"j({"serverId":"clangd","sessionGeneration":3,"hierarchical":true,"symbols":[{"name":"Outer","kind":"Class","detail":"struct","range":{"start":{"line":0,"character":0},"end":{"line":3,"character":1}},"selectionRange":{"start":{"line":0,"character":7},"end":{"line":0,"character":12}},"children":[{"name":"inner","kind":"Field","detail":null,"range":{"start":{"line":1,"character":2},"end":{"line":1,"character":9}},"selectionRange":{"start":{"line":1,"character":4},"end":{"line":1,"character":9}},"children":[]}]}],"truncated":false})j"},
        {"empty outline",
         to_compact_json(
             SymbolOutline{SemanticServerId::TypeScriptLanguageServer, 0, false, {}, true}),
         R"j({"serverId":"typescript-language-server","sessionGeneration":0,"hierarchical":false,"symbols":[],"truncated":true})j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
        // Always one valid JSON value.
        EXPECT_TRUE(support::parse_json(c.written));
    }
}

}  // namespace
}  // namespace kesto::lsp
