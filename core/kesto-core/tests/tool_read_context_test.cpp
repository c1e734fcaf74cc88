// The read of a starting-context reference on a real local workspace: the item it names, the
// window and budget it reads, the narrowing to the item's range, and the evidence it records.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-core/tools/listing_tools.h"
#include "kesto-support/sha256.h"
#include "kesto-workspace/local_workspace.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::core::read {
namespace {

using nlohmann::json;
using workspace::testing::TempFolder;

std::string context_revision_of(std::string_view text) {
    return "sha256:" + support::sha256_hex(text);
}

ContextItem context_item(std::string id, ContextItemKind kind, std::optional<std::string> path,
                         std::optional<TextRange> range = std::nullopt,
                         std::optional<json> revision = std::nullopt) {
    ContextItem out;
    out.id = std::move(id);
    out.kind = kind;
    out.path = std::move(path);
    out.range = range;
    out.revision = std::move(revision);
    out.ordinal = 3;
    return out;
}

std::vector<PathTouchedEffect> touches(const ToolContextEffects& effects) {
    std::vector<PathTouchedEffect> out;
    for (const auto& effect : effects.effects) {
        if (const auto* touch = std::get_if<PathTouchedEffect>(&effect)) out.push_back(*touch);
    }
    return out;
}

const DocumentEffect* document_of(const ToolContextEffects& effects) {
    for (const auto& effect : effects.effects) {
        if (const auto* document = std::get_if<DocumentEffect>(&effect)) return document;
    }
    return nullptr;
}

class ReadContextTest : public ::testing::Test {
  public:
    ReadContextTest() {
        folder.write("src/lib.rs", kLib);
        std::string big;
        for (int i = 0; i < 400; ++i) big += "line number " + std::to_string(i + 1) + " of many\n";
        folder.write("big.txt", big);
        workspace::LocalWorkspaceOptions options;
        options.excludes_file = "/dev/null";
        backend = *workspace::LocalWorkspace::open("ws-1", folder.path(), {}, options);
    }

    CoreResult<ToolCallResult> read(json arguments, const std::vector<ContextItem>& items,
                                    const support::CancellationToken& token = {}) {
        effects = {};
        return workspace_read_context(*backend, {"call-1", "workspace_read_context", arguments},
                                      items, effects, token);
    }

    static constexpr const char* kLib = "pub fn one() {}\npub fn two() {}\npub fn three() {}\n";
    TempFolder folder;
    std::shared_ptr<workspace::LocalWorkspace> backend;
    ToolContextEffects effects;
};

TEST_F(ReadContextTest, ReferencesThatAreNotReadAnswerToolErrors) {
    const std::vector<ContextItem> items = {
        context_item("context_1", ContextItemKind::Directory, "src"),
        context_item("context_2", ContextItemKind::Workspace, std::nullopt),
        context_item("context_3", ContextItemKind::File, "src/lib.rs", TextRange{1, 0, 1, 99}),
        context_item("context_4", ContextItemKind::File, "src/lib.rs", std::nullopt,
                     json(context_revision_of("older text"))),
        context_item("context_5", ContextItemKind::Selection, "big.txt", TextRange{0, 0, 399, 5}),
        context_item("context_6", ContextItemKind::File, "missing.rs"),
    };
    struct Case {
        const char* reference;
        const char* code;
        const char* message;
        std::vector<bool> touches;  // the complete flags of the recorded touches
    };
    const Case cases[] = {
        {"context_9",
         "unknownContextReference",
         "The requested starting-context reference does not exist.",
         {}},
        {"context_1",
         "invalidArguments",
         "Directory and workspace references must be explored with workspace_list, "
         "workspace_search, or workspace_read.",
         {}},
        {"context_2",
         "invalidArguments",
         "Directory and workspace references must be explored with workspace_list, "
         "workspace_search, or workspace_read.",
         {}},
        {"context_3",
         "invalidContextRange",
         "The exact selection range is no longer readable.",
         {false}},
        {"context_4",
         "staleContext",
         "The referenced editor snapshot changed during the read; ask the user to add the context "
         "again.",
         {false}},
        {"context_5",
         "limitExceeded",
         "The exact selection exceeds the bounded context-read limit. Read smaller line windows "
         "with workspace_read.",
         {false, false}},
        {"context_6", "notFound", "The requested path was not found.", {false}},
    };
    for (const Case& c : cases) {
        auto result = read({{"referenceId", c.reference}, {"maxBytes", 4096}}, items);
        ASSERT_TRUE(result) << c.reference;
        EXPECT_EQ(result->value,
                  (json{{"error", {{"code", c.code}, {"message", c.message}}}, {"ok", false}}))
            << c.reference;
        std::vector<bool> complete;
        for (const auto& touch : touches(effects)) {
            EXPECT_EQ(touch.item_id, c.reference);
            complete.push_back(touch.complete);
        }
        EXPECT_EQ(complete, c.touches) << c.reference;
        EXPECT_EQ(document_of(effects), nullptr);
    }
    // The stale read's bytes were counted even though the model gets an error.
    EXPECT_TRUE(read({{"referenceId", "context_4"}}, items));
    EXPECT_EQ(effects.totals.text_bytes, std::string(kLib).size());
}

TEST_F(ReadContextTest, ReferencesTheScopeCannotReadEndTheCall) {
    const std::vector<ContextItem> items = {
        context_item("context_1", ContextItemKind::File, std::nullopt),
        context_item("context_2", ContextItemKind::Selection, "src/lib.rs"),
        context_item("context_3", ContextItemKind::File, "src/lib.rs"),
    };
    auto pathless = read({{"referenceId", "context_1"}}, items);
    ASSERT_FALSE(pathless);
    EXPECT_EQ(pathless.error().kind, CoreError::Kind::ScopeNotReadable);
    EXPECT_EQ(touches(effects).size(), 1u);
    auto rangeless = read({{"referenceId", "context_2"}}, items);
    ASSERT_FALSE(rangeless);
    EXPECT_EQ(rangeless.error().kind, CoreError::Kind::ScopeNotReadable);
    support::CancellationToken cancelled;
    cancelled.cancel();
    auto stopped = read({{"referenceId", "context_3"}}, items, cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, CoreError::Kind::RunCancelled);
    EXPECT_EQ(read({{"nope", 1}}, items)->value["error"]["code"], "invalidArguments");
}

TEST_F(ReadContextTest, DocumentsAreNarrowedAndRecordedAsPinnedEvidence) {
    const std::string lib = kLib;
    const std::vector<ContextItem> items = {
        context_item("context_1", ContextItemKind::File, "src/lib.rs", std::nullopt,
                     json(context_revision_of(lib))),
        // Lines 2 and 3 from the seventh character of the second line.
        context_item("context_2", ContextItemKind::Selection, "src/lib.rs", TextRange{1, 7, 2, 9}),
        context_item("context_3", ContextItemKind::File, "src/lib.rs", TextRange{0, 0, 1, 0}),
        context_item("context_4", ContextItemKind::File, "big.txt"),
    };
    struct Case {
        const char* reference;
        json value_members;  // expected members of the value
        bool complete;       // the recorded document's complete flag
        std::vector<bool> touches;
    };
    const Case cases[] = {
        {"context_1",
         {{"content", lib},
          {"range", {{"endLine", 3}, {"startLine", 1}}},
          {"exactContentIncluded", true},
          {"truncated", false},
          {"limitReason", nullptr},
          {"nextLine", nullptr}},
         true,
         {false, true}},
        {"context_2",
         {{"content", "two() {}\npub fn th"},
          {"range", {{"endLine", 3}, {"startLine", 2}}},
          {"bytes", 18},
          {"exactContentIncluded", true}},
         false,
         {false, true}},
        // A range that ends at the start of a line leaves that line out.
        {"context_3",
         {{"content", "pub fn one() {}\n"}, {"range", {{"endLine", 1}, {"startLine", 1}}}},
         false,
         {false, true}},
        // Without maxBytes a file item reads at most 8,192 bytes from its start.
        {"context_4",
         {{"truncated", true},
          {"exactContentIncluded", false},
          {"limitReason", "maxBytes"},
          {"source", "disk"}},
         false,
         {false, false}},
    };
    for (const Case& c : cases) {
        auto result = read({{"referenceId", c.reference}}, items);
        ASSERT_TRUE(result) << c.reference;
        ASSERT_EQ(result->value["ok"], true) << result->value.dump();
        const json& value = result->value["value"];
        EXPECT_EQ(value["referenceId"], c.reference);
        EXPECT_EQ(value["path"], items[&c - cases].path.value());
        for (const auto& [key, expected] : c.value_members.items())
            EXPECT_EQ(value[key], expected) << c.reference << " " << key;
        const auto* document = document_of(effects);
        ASSERT_NE(document, nullptr);
        EXPECT_EQ(document->complete, c.complete) << c.reference;
        EXPECT_TRUE(document->pinned);
        EXPECT_EQ(document->ordinal, 3u);
        EXPECT_EQ(document->document.text, value["content"]);
        std::vector<bool> complete;
        for (const auto& touch : touches(effects)) complete.push_back(touch.complete);
        EXPECT_EQ(complete, c.touches) << c.reference;
    }

    auto big = read({{"referenceId", "context_4"}}, items);
    const json& value = big->value["value"];
    EXPECT_LE(value["bytes"].get<std::uint64_t>(), kContextFileReadDefault);
    EXPECT_GT(value["bytes"].get<std::uint64_t>(), kContextFileReadDefault - 100);
    // The first line not returned, counted from 1.
    EXPECT_EQ(value["nextLine"], value["range"]["endLine"].get<std::uint64_t>() + 1);
    EXPECT_EQ(effects.totals.text_bytes, value["bytes"]);
}

}  // namespace
}  // namespace kesto::core::read
