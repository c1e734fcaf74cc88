// One tool call end to end on a workspace backend over a real folder, with the mutation audit
// written to a real session history file.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-core/tests/support/git_workspace_backend.h"
#include "kesto-core/tests/support/mutation_audit_store.h"
#include "kesto-core/tools/execute.h"
#include "kesto-core/tools/mutation.h"
#include "kesto-support/sha256.h"
#include "kesto-workspace/tests/support/temp_folder.h"

namespace kesto::core {
namespace {

using nlohmann::json;
using testing::GitWorkspaceBackend;
using testing::MutationAuditStore;

std::string revision_of(std::string_view text) {
    return "sha256:" + support::sha256_hex(text);
}

ToolId execute_tool_id(std::string_view name) {
    return tool_catalog::tool_policy(name)->id;
}

// A read of [start, end) in line/character positions, recorded as the run's disk evidence.
struct Read {
    TextRange range;
    bool complete = false;
};

class ToolCallTest : public ::testing::Test {
  public:
    ToolCallTest()
        : backend(std::make_shared<GitWorkspaceBackend>("ws-1", folder.path() / "root")),
          audit(std::make_shared<MutationAuditStore>(folder.path() / "store", "ws-1")) {
        std::filesystem::create_directories(folder.path() / "root");
        run->workspace_writes_authorized = true;
        run->workspace_id = "ws-1";
        run->session_id = audit->session_id();
        run->run_id = "r-1";
        run->run_input_id = "in-1";
    }

    void write(const std::string& path, const std::string& text) {
        folder.write("root/" + path, text);
    }
    std::optional<std::string> content(const std::string& path) const {
        const auto file = folder.path() / "root" / path;
        if (!std::filesystem::exists(file)) return std::nullopt;
        return workspace::testing::TempFolder::read(file);
    }
    // Records disk reads of the file's current text as the run's evidence.
    void evidence(const std::string& path, const std::vector<Read>& reads) {
        const auto text = content(path).value_or("");
        for (const auto& read : reads) {
            snapshot->documents.push_back(DocumentRecord{"ws-1", path, "contentHash",
                                                         revision_of(text), read.range,
                                                         read.complete, ReadSourceKind::Disk});
        }
    }
    void read_whole(const std::string& path) {
        const auto text = content(path).value_or("");
        const auto lines = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
        const auto last = text.rfind('\n');
        const auto tail = static_cast<std::uint32_t>(
            last == std::string::npos ? text.size() : text.size() - last - 1);
        evidence(path, {{{0, 0, lines, tail}, true}});
    }

    CoreResult<ToolCallOutcome> call(
        std::string_view name, json arguments,
        const support::CancellationToken& token = support::CancellationToken::none()) {
        models::AgentToolCall tool_call{"call-1", std::string(name), std::move(arguments)};
        return tools::execute_tool_call(tool_call, execute_tool_id(name), backend, run, snapshot,
                                        token, audit, false);
    }

    std::vector<std::string> history_types() const {
        std::vector<std::string> types;
        for (const auto& event : audit->history()) types.push_back(event.type);
        return types;
    }

    workspace::testing::TempFolder folder;
    std::shared_ptr<GitWorkspaceBackend> backend;
    std::shared_ptr<MutationAuditStore> audit;
    std::shared_ptr<ToolRunContext> run = std::make_shared<ToolRunContext>();
    std::shared_ptr<ToolContextSnapshot> snapshot = std::make_shared<ToolContextSnapshot>();
};

json execute_error_of(const ToolCallOutcome& outcome) {
    return outcome.result.value.value("error", json());
}

std::vector<std::string> event_types(const ToolCallOutcome& outcome) {
    std::vector<std::string> types;
    for (const auto& event : outcome.session_events) types.push_back(event.type);
    return types;
}

const std::vector<std::string> kPrepared = {"mutation.prepared"};
const std::vector<std::string> kCommitted = {"mutation.prepared", "mutation.committed"};
const std::vector<std::string> kFailed = {"mutation.prepared", "mutation.failed"};

// Each failure of a mutation once: the tool error, the file afterwards and what the store holds.
TEST_F(ToolCallTest, MutationFailures) {
    struct Row {
        const char* name;
        const char* tool;
        std::optional<std::string> before;  // the file "f.txt" before, none: missing
        std::function<void(ToolCallTest&)> setup;
        std::function<json(const std::string& revision)> arguments;
        const char* code;
        const char* message;
        std::optional<std::string> after;
        std::vector<std::string> events;
    };
    const std::string text = "alpha\nbeta\ngamma\n";
    const auto replace = [](std::vector<std::pair<std::string, std::string>> edits) {
        return [edits](const std::string& revision) {
            json replacements = json::array();
            for (const auto& [old_text, new_text] : edits) {
                replacements.push_back({{"oldText", old_text}, {"newText", new_text}});
            }
            return json{
                {"path", "f.txt"}, {"expectedRevision", revision}, {"replacements", replacements}};
        };
    };
    const auto whole = [](ToolCallTest& t) { t.read_whole("f.txt"); };
    const auto make_write_fail = [](ToolCallTest& t) {
        t.read_whole("f.txt");
        t.backend->before_write = [&t] { t.write("f.txt", "changed meanwhile\n"); };
    };
    const Row rows[] = {
        {"missing file",
         "workspace_replace_text",
         std::nullopt,
         nullptr,
         replace({{"a", "b"}}),
         "notFound",
         "The requested path was not found.",
         std::nullopt,
         {}},
        {"create over an existing file",
         "workspace_create_file",
         text,
         nullptr,
         [](const std::string&) {
             return json{{"path", "f.txt"}, {"content", "x"}};
         },
         "targetAlreadyExists",
         "The requested create target already exists.",
         text,
         {}},
        {"stale revision before the evidence",
         "workspace_replace_text",
         text,
         nullptr,
         [&](const std::string&) {
             return json{{"path", "f.txt"},
                         {"expectedRevision", revision_of("other")},
                         {"replacements", {{{"oldText", "beta"}, {"newText", "b"}}}}};
         },
         "revisionMismatch",
         "The file changed after it was read. Read it again before editing.",
         text,
         {}},
        {"stale revision of a deletion",
         "workspace_delete_file",
         text,
         nullptr,
         [&](const std::string&) {
             return json{{"path", "f.txt"}, {"expectedRevision", revision_of("other")}};
         },
         "revisionMismatch",
         "The file changed after it was read. Read it again before deleting.",
         text,
         {}},
        {"evidence that does not fit the text, before any search",
         "workspace_replace_text",
         text,
         [](ToolCallTest& t) {
             t.evidence("f.txt", {{{0, 0, 40, 0}}});
         },
         replace({{"missing", "x"}}),
         "readEvidenceMissing",
         "The current disk revision does not have valid read evidence for this edit.",
         text,
         {}},
        {"evidence of a deletion that does not fit",
         "workspace_delete_file",
         text,
         [](ToolCallTest& t) {
             t.evidence("f.txt", {{{0, 9, 0, 9}}});
         },
         [](const std::string& revision) {
             return json{{"path", "f.txt"}, {"expectedRevision", revision}};
         },
         "readEvidenceMissing",
         "The current disk revision does not have valid read evidence for deletion.",
         text,
         {}},
        {"oldText nowhere",
         "workspace_replace_text",
         "aXa",
         whole,
         replace({{"aa", "b"}}),
         "textNotFound",
         "A replacement oldText was not found in the original file snapshot.",
         "aXa",
         {}},
        {"overlapping occurrences",
         "workspace_replace_text",
         "aaa",
         whole,
         replace({{"aa", "b"}}),
         "textNotUnique",
         "A replacement oldText occurs more than once in the original file snapshot.",
         "aaa",
         {}},
        {"not found wins over missing coverage",
         "workspace_replace_text",
         text,
         [](ToolCallTest& t) {
             t.evidence("f.txt", {{{0, 0, 1, 0}}});
         },
         replace({{"zeta", "z"}, {"gamma", "g"}}),
         "textNotFound",
         "A replacement oldText was not found in the original file snapshot.",
         text,
         {}},
        {"span outside the reads",
         "workspace_replace_text",
         text,
         [](ToolCallTest& t) {
             t.evidence("f.txt", {{{0, 0, 1, 0}}, {{1, 0, 2, 0}}});
         },
         replace({{"beta", "b"}, {"gamma", "g"}}),
         "readEvidenceMissing",
         "Every replacement span must be covered by same-revision disk reads.",
         text,
         {}},
        {"deletion with a gap of one byte",
         "workspace_delete_file",
         text,
         [](ToolCallTest& t) {
             t.evidence("f.txt", {{{0, 0, 2, 4}}});
         },
         [](const std::string& revision) {
             return json{{"path", "f.txt"}, {"expectedRevision", revision}};
         },
         "readEvidenceMissing",
         "Deleting a file requires gap-free same-revision disk read coverage of the whole file.",
         text,
         {}},
        {"the same span twice",
         "workspace_replace_text",
         text,
         whole,
         replace({{"beta", "b"}, {"beta", "c"}}),
         "replacementOverlap",
         "Replacement spans overlap in the original file snapshot.",
         text,
         {}},
        {"no change",
         "workspace_replace_text",
         text,
         whole,
         replace({{"beta", "beta"}}),
         "noContentChange",
         "The requested replacements do not change the file content.",
         text,
         {}},
        {"prepare not recorded",
         "workspace_replace_text",
         text,
         [](ToolCallTest& t) {
             t.read_whole("f.txt");
             t.audit->fail_prepare = true;
         },
         replace({{"beta", "b"}}),
         "mutationAuditFailed",
         "The durable mutation preparation could not be recorded; no file was changed.",
         text,
         {}},
        {"write fails and is recorded", "workspace_replace_text", text, make_write_fail,
         replace({{"beta", "b"}}), "revisionMismatch",
         "The file changed after it was read. Read it again before editing.", "changed meanwhile\n",
         kFailed},
        {"write fails unrecorded", "workspace_replace_text", text,
         [&](ToolCallTest& t) {
             make_write_fail(t);
             t.audit->fail_fail = true;
         },
         replace({{"beta", "b"}}), "mutationAuditFailed",
         "The failed mutation could not be durably reconciled.", "changed meanwhile\n", kPrepared},
        {"update written, commit lost", "workspace_replace_text", text,
         [](ToolCallTest& t) {
             t.read_whole("f.txt");
             t.audit->fail_commit = true;
         },
         replace({{"beta", "b"}}), "mutationAuditFailed",
         "The file changed, but its durable commit receipt could not be recorded.",
         "alpha\nb\ngamma\n", kPrepared},
        {"create written, commit lost", "workspace_create_file", std::nullopt,
         [](ToolCallTest& t) { t.audit->fail_commit = true; },
         [](const std::string&) {
             return json{{"path", "f.txt"}, {"content", "new\n"}};
         },
         "mutationAuditFailed",
         "The file was created, but its durable commit receipt could not be recorded.", "new\n",
         kPrepared},
        {"delete written, commit lost", "workspace_delete_file", text,
         [](ToolCallTest& t) {
             t.read_whole("f.txt");
             t.audit->fail_commit = true;
         },
         [](const std::string& revision) {
             return json{{"path", "f.txt"}, {"expectedRevision", revision}};
         },
         "mutationAuditFailed",
         "The file was deleted, but its durable commit receipt could not be recorded.",
         std::nullopt, kPrepared},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ToolCallTest& t = *this;
        // A fresh backend object per row: a lost commit blocks its key.
        std::filesystem::remove_all(folder.path() / "root");
        std::filesystem::create_directories(folder.path() / "root");
        std::filesystem::remove_all(folder.path() / "store");
        backend = std::make_shared<GitWorkspaceBackend>("ws-1", folder.path() / "root");
        audit = std::make_shared<MutationAuditStore>(folder.path() / "store", "ws-1");
        run->session_id = audit->session_id();
        snapshot = std::make_shared<ToolContextSnapshot>();
        if (row.before) write("f.txt", *row.before);
        if (row.setup) row.setup(t);
        const auto outcome = call(row.tool, row.arguments(revision_of(row.before.value_or(""))));
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(execute_error_of(*outcome), (json{{"code", row.code}, {"message", row.message}}));
        EXPECT_EQ(content("f.txt"), row.after);
        EXPECT_EQ(event_types(*outcome), row.events);
        EXPECT_EQ(history_types(), row.events);
        EXPECT_TRUE(outcome->effects.empty());
    }
}

TEST_F(ToolCallTest, CommittedMutationsReportTheWriteAndItsEffects) {
    write("f.txt",
          "\xEF\xBB\xBF"
          "one\r\ntwo\r\nthree\r\n");
    read_whole("f.txt");
    const std::string before = *content("f.txt");
    auto replaced =
        call("workspace_replace_text", {{"path", "f.txt"},
                                        {"expectedRevision", revision_of(before)},
                                        {"replacements",
                                         {{{"oldText", "three"}, {"newText", "3"}},
                                          {{"oldText", "two\r\n"}, {"newText", "2\r\n"}}}}});
    ASSERT_TRUE(replaced.has_value());
    const std::string after =
        "\xEF\xBB\xBF"
        "one\r\n2\r\n3\r\n";
    EXPECT_EQ(content("f.txt"), after);
    const json value = replaced->result.value.at("value");
    EXPECT_EQ(value.at("operation"), "update");
    EXPECT_EQ(value.at("firstChangedLine"), 2);  // line feeds only; the byte order mark counts
    EXPECT_EQ(value.at("replacementCount"), 2);
    EXPECT_EQ(value.at("beforeRevision"), revision_of(before));
    EXPECT_EQ(value.at("afterRevision"), revision_of(after));
    EXPECT_EQ(value.at("beforeBytes"), before.size());
    EXPECT_EQ(value.at("afterBytes"), after.size());
    const std::string id = value.at("mutationId");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(std::count_if(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'F'; }), 0);
    EXPECT_EQ(event_types(*replaced), kCommitted);
    const auto history = audit->history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].payload.at("mutationId"), id);
    EXPECT_EQ(history[0].payload.at("operation"), "update");
    EXPECT_EQ(history[0].payload.at("toolCallId"), "call-1");
    EXPECT_EQ(history[0].payload.at("runInputId"), "in-1");
    EXPECT_EQ(replaced->effects.totals.generated_bytes, 4u);
    EXPECT_EQ(replaced->effects.changed_paths, std::vector<std::string>{"f.txt"});

    auto created = call("workspace_create_file", {{"path", "dir/new.txt"}, {"content", "hello"}});
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->result.value.at("value"),
              (json{{"operation", "create"},
                    {"path", "dir/new.txt"},
                    {"afterRevision", revision_of("hello")},
                    {"afterBytes", 5},
                    {"mutationId", created->result.value.at("value").at("mutationId")}}));
    EXPECT_EQ(created->effects.totals.generated_bytes, 5u);

    // Deleting an empty file needs a read marked as covering the whole file.
    write("empty.txt", "");
    auto refused = call("workspace_delete_file",
                        {{"path", "empty.txt"}, {"expectedRevision", revision_of("")}});
    EXPECT_EQ(execute_error_of(*refused).at("code"), "readEvidenceMissing");
    evidence("empty.txt", {{{0, 0, 0, 0}, true}});
    auto deleted = call("workspace_delete_file",
                        {{"path", "empty.txt"}, {"expectedRevision", revision_of("")}});
    EXPECT_EQ(deleted->result.value.at("value").at("operation"), "delete");
    EXPECT_EQ(deleted->result.value.at("value").at("beforeBytes"), 0);
    EXPECT_FALSE(content("empty.txt").has_value());
    EXPECT_EQ(event_types(*deleted), kCommitted);
}

TEST_F(ToolCallTest, ResultSizeLimitIsInclusive) {
    const std::string text(2'097'150, 'x');
    write("big.txt", text + "ab");
    read_whole("big.txt");
    const auto grow = [&](std::string new_text) {
        return call("workspace_replace_text",
                    {{"path", "big.txt"},
                     {"expectedRevision", revision_of(*content("big.txt"))},
                     {"replacements", {{{"oldText", "ab"}, {"newText", new_text}}}}});
    };
    EXPECT_EQ(execute_error_of(*grow("abc")),
              (json{{"code", "mutationLimitExceeded"},
                    {"message", "The resulting file exceeds the two MiB text mutation limit."}}));
    EXPECT_TRUE(grow("cd")->result.value.at("ok"));
    EXPECT_EQ(content("big.txt")->size(), 2'097'152u);
}

TEST_F(ToolCallTest, ALostCommitBlocksThePathForLaterRuns) {
    write("f.txt", "one\n");
    read_whole("f.txt");
    audit->fail_commit = true;
    auto lost = call("workspace_replace_text",
                     {{"path", "f.txt"},
                      {"expectedRevision", revision_of("one\n")},
                      {"replacements", {{{"oldText", "one"}, {"newText", "two"}}}}});
    EXPECT_EQ(execute_error_of(*lost).at("code"), "mutationAuditFailed");
    audit->fail_commit = false;

    // A later run on the same backend object: every tool on that path text is refused.
    snapshot = std::make_shared<ToolContextSnapshot>();
    read_whole("f.txt");
    const std::string blocked =
        "A previous write on this path has unresolved durable audit state. Reopen the workspace "
        "before editing it again.";
    const json calls[] = {
        json{{"path", "f.txt"},
             {"expectedRevision", revision_of("two\n")},
             {"replacements", {{{"oldText", "two"}, {"newText", "three"}}}}},
        json{{"path", "f.txt"}, {"expectedRevision", revision_of("two\n")}},
    };
    const auto history = audit->history().size();
    EXPECT_EQ(execute_error_of(*call("workspace_replace_text", calls[0])).at("message"), blocked);
    EXPECT_EQ(execute_error_of(*call("workspace_delete_file", calls[1])).at("message"), blocked);
    EXPECT_EQ(
        execute_error_of(*call("workspace_create_file", {{"path", "f.txt"}, {"content", "x"}}))
            .at("message"),
        blocked);
    EXPECT_EQ(audit->history().size(), history);
    EXPECT_EQ(content("f.txt"), "two\n");

    // The same file under another path text has another key; a reopened workspace (a new
    // backend object) is not blocked.
    EXPECT_FALSE(
        mutation::mutation_path_is_audit_blocked(mutation::mutation_path_key(backend, "./f.txt")));
    backend = std::make_shared<GitWorkspaceBackend>("ws-1", folder.path() / "root");
    snapshot = std::make_shared<ToolContextSnapshot>();
    read_whole("f.txt");
    auto reopened = call("workspace_replace_text",
                         {{"path", "f.txt"},
                          {"expectedRevision", revision_of("two\n")},
                          {"replacements", {{{"oldText", "two"}, {"newText", "four"}}}}});
    EXPECT_EQ(reopened->result.value.at("ok"), true) << reopened->result.value;
}

TEST_F(ToolCallTest, PreambleOrderAndRefusals) {
    const json bad_replace = {{"path", "f.txt"}};
    // Write permission comes first, without adjustments.
    run->workspace_writes_authorized = false;
    auto unauthorized = call("workspace_replace_text", bad_replace);
    EXPECT_EQ(unauthorized->result.value,
              (json{{"ok", false},
                    {"error",
                     {{"code", "workspaceWriteNotAuthorized"},
                      {"message", "This run was not authorized to modify the workspace."}}}}));
    run->workspace_writes_authorized = true;
    EXPECT_EQ(execute_error_of(*call("workspace_replace_text", bad_replace)).at("code"),
              "invalidArguments");

    // Within the schema's character count, one byte over the limit.
    std::string big;
    for (int i = 0; i < 349'526; ++i) big += "\xE2\x82\xAC";
    EXPECT_EQ(execute_error_of(*call("workspace_create_file", {{"path", "a"}, {"content", big}})),
              (json{{"code", "invalidArguments"},
                    {"message", "content exceeds the one MiB UTF-8 byte limit."}}));

    // The budget is checked before the audit authority.
    audit = nullptr;
    snapshot->mutation_count = kMaxRunMutations;
    EXPECT_EQ(execute_error_of(*call("workspace_create_file", {{"path", "a"}, {"content", "x"}})),
              (json{{"code", "mutationLimitExceeded"},
                    {"message", "This run reached a fixed workspace mutation safety limit."}}));
    snapshot->mutation_count = 0;
    EXPECT_EQ(execute_error_of(*call("workspace_create_file", {{"path", "a"}, {"content", "x"}}))
                  .at("code"),
              "mutationAuditFailed");
    audit = std::make_shared<MutationAuditStore>(folder.path() / "store2", "ws-1");
    run->session_id = audit->session_id();
    backend = std::make_shared<GitWorkspaceBackend>("ws-1", folder.path() / "root", false);
    EXPECT_EQ(execute_error_of(*call("workspace_create_file", {{"path", "a"}, {"content", "x"}}))
                  .at("code"),
              "workspaceMutationUnavailable");

    // Tools the orchestrator runs itself: arguments are prepared first.
    EXPECT_EQ(execute_error_of(*call("load_skill", json{{"id", 7}})).at("code"),
              "invalidArguments");
    auto skill = call("load_skill", json::object());
    EXPECT_EQ(execute_error_of(*call("load_skill", {{"id", "kesto.git-review"}})).at("code"),
              "unsupportedTool");
    EXPECT_TRUE(skill->session_events.empty());
}

TEST_F(ToolCallTest, CancellationWhileWaitingForThePathLockStartsNothing) {
    write("f.txt", "one\n");
    read_whole("f.txt");
    const std::string key = mutation::mutation_path_key(backend, "f.txt");
    auto lock = mutation::mutation_path_lock(key);
    auto held = lock->acquire();

    support::CancellationToken token;
    std::optional<CoreResult<ToolCallOutcome>> waited;
    std::thread waiter([&] {
        waited = call("workspace_replace_text",
                      {{"path", "f.txt"},
                       {"expectedRevision", revision_of("one\n")},
                       {"replacements", {{{"oldText", "one"}, {"newText", "two"}}}}},
                      token);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lock->queued() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(lock->queued(), 2u);  // the call waits behind the holder
    token.cancel();
    waiter.join();
    ASSERT_TRUE(waited.has_value());
    ASSERT_FALSE(waited->has_value());
    EXPECT_EQ(waited->error().kind, CoreError::Kind::RunCancelled);
    EXPECT_EQ(backend->writes(), 0);
    EXPECT_TRUE(audit->history().empty());
    held.release();
}

TEST_F(ToolCallTest, AStartedMutationFinishesAfterCancellation) {
    write("f.txt", "one\n");
    read_whole("f.txt");
    support::CancellationToken token;
    backend->before_write = [&] { token.cancel(); };
    auto outcome = call("workspace_replace_text",
                        {{"path", "f.txt"},
                         {"expectedRevision", revision_of("one\n")},
                         {"replacements", {{{"oldText", "one"}, {"newText", "two"}}}}},
                        token);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->result.value.at("ok"), true);
    EXPECT_EQ(content("f.txt"), "two\n");
    EXPECT_EQ(event_types(*outcome), kCommitted);
}

TEST_F(ToolCallTest, AdjustmentsRideOnEveryEnvelopeAfterPreparation) {
    write("f.txt", "one\n");
    // A clamped maxBytes on the comparison tool: the envelope is an error but carries it.
    auto clamped = call("workspace_git_comparison_diff", {{"maxBytes", 999999999}});
    ASSERT_TRUE(clamped.has_value());
    EXPECT_EQ(execute_error_of(*clamped).at("code"), "comparisonUnavailable");
    ASSERT_TRUE(clamped->result.value.contains("argumentAdjustments"));
    EXPECT_EQ(clamped->result.value.at("argumentAdjustments").size(), 1u);
    auto plain = call("workspace_git_comparison_diff", json::object());
    EXPECT_FALSE(plain->result.value.contains("argumentAdjustments"));
}

TEST_F(ToolCallTest, BatchReadBudgetRangesAndStaleContext) {
    std::string big;
    for (int i = 0; i < 600; ++i) big += std::string(1023, 'x') + "\n";
    write("big.txt", big);
    write("small.txt", "1\n2\n3\n4\n");
    json items = json::array();
    for (int i = 0; i < 6; ++i) items.push_back({{"path", "big.txt"}, {"maxBytes", 131072}});
    auto spent = call("workspace_read", {{"items", items}});
    const json& value = spent->result.value.at("value");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(value.at("items")[i].at("bytes"), 131072);
    for (int i = 4; i < 6; ++i) {
        EXPECT_EQ(value.at("items")[i].at("error"),
                  (json{{"code", "limitExceeded"},
                        {"message", "The batch read reached its total content limit."}}));
    }
    EXPECT_EQ(value.at("bytes"), value.at("limit"));

    // Lines 1 to 3 without a start line; the working tree by name; a pinned editor snapshot that
    // no longer matches the file.
    snapshot->items.push_back(ContextItem{"context_1", "small.txt", std::nullopt, false,
                                          ContextItemKind::File,
                                          json{{"kind", "bufferRevision"}, {"value", 9}}, 0});
    auto ranged = call("workspace_read",
                       {{"items",
                         {{{"path", "big.txt"}, {"endLine", 3}, {"maxBytes", 8192}},
                          {{"path", "big.txt"}, {"revision", "WORKTREE"}, {"startLine", 600}},
                          {{"path", "small.txt"}}}}});
    const json& read = ranged->result.value.at("value").at("items");
    EXPECT_EQ(read[0].at("range"), (json{{"startLine", 1}, {"endLine", 3}}));
    EXPECT_EQ(read[0].at("bytes"), 3 * 1024);
    EXPECT_FALSE(read[0].contains("requestedRevision"));
    EXPECT_EQ(read[1].at("requestedRevision"), "WORKTREE");
    EXPECT_EQ(read[1].at("bytes"), 1024);
    EXPECT_EQ(read[2].at("error").at("code"), "staleContext");
    // The stale item leaves a scope touch and no document.
    CollectedContext context(snapshot->items);
    context.apply_tool_effects("ws-1", ranged->effects);
    EXPECT_EQ(context.documents().size(), 2u);
    EXPECT_TRUE(context.touched().contains("context_1"));
}

}  // namespace
}  // namespace kesto::core
