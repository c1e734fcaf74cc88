#include "kesto-session-store/session_projection.h"

#include <functional>

#include <gtest/gtest.h>

#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/tests/support/history_script.h"

namespace kesto::store {
namespace {

using test_support::HistoryScript;
namespace type = history::event_type;

std::string projection_fault(const support::Expected<void, SessionStoreError>& result) {
    return result ? std::string() : result.error().message();
}

SessionProjection replayed(const HistoryScript& script) {
    auto r = history::replay_events("w", "s", script.events());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::move(r->projection) : SessionProjection{};
}

// The fault of applying `event` to the projection the script's events give.
std::string apply_fault(const HistoryScript& script, const StoredEvent& event) {
    SessionProjection p = replayed(script);
    return projection_fault(history::apply_event(p, event));
}

TEST(SessionProjectionTest, ConversationReplaysToItsTurnsStateAndTitle) {
    HistoryScript s;
    s.query("r1", "q1", "  Explain\tthe\nparser ", {nlohmann::json{{"kind", "file"}}});
    s.response("r1", "It reads JSON.");
    s.pin(true);
    s.query("r2", "q2", "And the writer?");
    s.response("r2", "stopped", "interrupted");
    s.continuation("c1", "r3", "r2", "q2");
    s.response("r3", "done");
    s.revise("q2", "q3", "r4", "And the reader?");
    s.response("r4", "gave up", "budgetExhausted");

    auto r = history::replay_events("w", "s", s.events());
    ASSERT_TRUE(r) << r.error().message();
    const SessionProjection& p = r->projection;
    EXPECT_EQ(r->event_count, s.events().size());
    EXPECT_EQ(p.turns, s.turns());
    EXPECT_EQ(p.turns[1].context, (std::vector<nlohmann::json>{{{"kind", "file"}}}));
    EXPECT_EQ(p.title.text, "Explain the parser");
    EXPECT_EQ(p.title.source, TitleSource::Fallback);
    EXPECT_EQ(p.title.source_message, "q1");
    EXPECT_EQ(p.state, "failed");
    EXPECT_FALSE(p.active_run_id);
    EXPECT_TRUE(p.pinned_at);
    EXPECT_EQ(p.updated_at, s.events().back().timestamp);
    EXPECT_EQ(p.revisions.at("q3"), "q2");
    EXPECT_EQ(p.inputs.run_inputs.at("r3"), "c1");

    const auto committed = history::committed_history(p);
    EXPECT_TRUE(committed.queries.contains("c1"));
    EXPECT_TRUE(committed.queries.contains("q2"));  // revised, still committed
    // The notice of the removed r2 response is still known to the agent log's checks.
    EXPECT_TRUE(committed.notices.contains(identity::run_response_message_id("r2")));

    const StoredSessionSummary summary = StoredSessionSummary::from(p);
    EXPECT_EQ(summary.title, p.title.text);
    EXPECT_EQ(summary.state, "failed");
    EXPECT_EQ(summary.pinned_at, p.pinned_at);

    std::string json;
    p.to_json(json);
    EXPECT_EQ(json.rfind("{\"id\":\"s\",\"title\":\"Explain the parser\",\"createdAt\":", 0), 0u);
    EXPECT_NE(json.find("\"pinnedAt\""), std::string::npos);
    EXPECT_NE(json.find("\"state\":\"failed\"}"), std::string::npos);
    std::string empty;
    replayed(HistoryScript()).to_json(empty);
    EXPECT_NE(empty.find("\"turns\":[]"), std::string::npos);
}

TEST(SessionProjectionTest, EnvelopeFaultsOfAReplay) {
    HistoryScript s;
    s.query("r1", "q1", "hi");
    std::vector<StoredEvent> events = s.events();
    struct Case {
        std::function<void(std::vector<StoredEvent>&)> damage;
        std::string fault;
    };
    const Case cases[] = {
        {[](auto& e) { e.clear(); }, "session event log is corrupt: empty history event log"},
        {[](auto& e) { e.erase(e.begin()); },
         "session event log is corrupt: first history event must be session.created"},
        {[](auto& e) {
             e[0].payload = {{"title", ""}};
         },
         "session event log is corrupt: title is missing"},
        {[](auto& e) { e[1].event_id = e[0].event_id; },
         "session event log is corrupt: history event identifier is duplicated"},
        {[](auto& e) { e[1].sequence = 3; },
         "session event log is corrupt: invalid v2 event envelope at sequence 3"},
        {[](auto& e) { e[1].storage_version = 11; },
         "session event log is corrupt: invalid v2 event envelope at sequence 2"},
        {[](auto& e) { e[1].event_id = " \t"; },
         "session event log is corrupt: invalid v2 event envelope at sequence 2"},
        {[](auto& e) { e[1].type = "subagent.started"; },
         "session event log is corrupt: unknown required history event type subagent.started"},
        {[](auto& e) { e[1].payload["note"] = 1; }, ""},  // refused by the payload reader
    };
    for (const Case& c : cases) {
        std::vector<StoredEvent> damaged = events;
        c.damage(damaged);
        auto r = history::replay_events("w", "s", damaged);
        ASSERT_FALSE(r) << c.fault;
        if (c.fault.empty()) {
            EXPECT_EQ(
                r.error().message().rfind("session store JSON failed: unknown field `note`", 0), 0u)
                << r.error().message();
        } else {
            EXPECT_EQ(r.error().message(), c.fault);
        }
    }
}

TEST(SessionProjectionTest, SessionEventRules) {
    HistoryScript s;
    s.query("r1", "q1", "hi");
    const auto event = [&](std::string_view t, nlohmann::json payload) {
        return StoredEvent::make(s.last_sequence() + 1, std::string(t), std::move(payload));
    };
    struct Case {
        nlohmann::json payload;
        std::string fault;
    };
    const Case metadata[] = {
        {{{"operation", "setArchived"}, {"archivedAt", "2025-02-01T00:00:00Z"}},
         "session already has an active run"},
        {{{"operation", "setArchived"}, {"archivedAt", nullptr}}, ""},
        {{{"operation", "setpinned"}, {"pinnedAt", nullptr}},
         "session event log is corrupt: session metadata operation is invalid"},
        {{{"operation", "setPinned"}}, "session event log is corrupt: pinnedAt is missing"},
        {{{"operation", ""}}, "session event log is corrupt: operation is missing"},
        {{{"operation", "setPinned"}, {"pinnedAt", 3}}, "json"},
        {{{"operation", "rename"}, {"title", "   "}},
         "session event log is corrupt: session title must contain 1 to 240 bytes"},
    };
    for (const Case& c : metadata) {
        const std::string f = apply_fault(s, event(type::kSessionMetadataUpdated, c.payload));
        if (c.fault == "json") {
            EXPECT_EQ(f.rfind("session store JSON failed: ", 0), 0u) << f;
        } else {
            EXPECT_EQ(f, c.fault) << c.payload.dump();
        }
    }
    EXPECT_EQ(apply_fault(s, event(type::kSessionDeleted, nlohmann::json::object())),
              "session already has an active run");
    EXPECT_EQ(apply_fault(s, event(type::kSessionCreated, {{"title", "again"}})),
              "session event log is corrupt: session.created occurred after session state");

    // Pinning and archiving clear each other and leave updatedAt; a deleted session cannot be
    // created again even with no turn.
    HistoryScript idle;
    idle.pin(true);
    SessionProjection p = replayed(idle);
    const support::UtcTime updated = p.updated_at;
    ASSERT_TRUE(history::apply_event(
        p, event(type::kSessionMetadataUpdated,
                 {{"operation", "setArchived"}, {"archivedAt", "2025-03-01T00:00:00Z"}})));
    EXPECT_FALSE(p.pinned_at);
    EXPECT_TRUE(p.archived_at);
    EXPECT_EQ(p.updated_at, updated);
    ASSERT_TRUE(history::apply_event(p, event(type::kSessionDeleted, {{"ignored", 1}})));
    EXPECT_EQ(
        projection_fault(history::apply_event(p, event(type::kSessionCreated, {{"title", "x"}}))),
        "session event log is corrupt: session.created occurred after session state");

    // A fork origin is checked and becomes the lineage.
    HistoryScript forked;
    nlohmann::json created = forked.events()[0].payload;
    created["fork"] = {{"requestId", "req"},
                       {"rootSessionId", "root"},
                       {"parentSessionId", "par"},
                       {"forkedFromTurnId", "m:0123456789abcdef0123"},
                       {"forkedAt", "2025-01-01T00:00:00Z"},
                       {"depth", 1}};
    SessionProjection fresh = SessionProjection::make("s", "t", updated, "w");
    ASSERT_TRUE(history::apply_event(fresh, event(type::kSessionCreated, created)));
    ASSERT_TRUE(fresh.lineage);
    EXPECT_EQ(fresh.lineage->depth, 1u);
    created["fork"]["depth"] = 65;
    EXPECT_EQ(projection_fault(history::apply_event(fresh, event(type::kSessionCreated, created))),
              "session event log is corrupt: session fork origin is invalid");
}

TEST(SessionProjectionTest, RunEventRules) {
    HistoryScript base;
    base.query("r1", "q1", "one");
    base.response("r1", "a1");
    base.query("r2", "q2", "two");
    base.response("r2", "a2");

    const auto next = [](const HistoryScript& s, std::string_view t, nlohmann::json payload) {
        return StoredEvent::make(s.last_sequence() + 1, std::string(t), std::move(payload));
    };
    const auto query_payload = [](std::string run, std::string id) {
        HistoryScript scratch;
        nlohmann::json p = scratch.query(run, id, "x").payload;
        p.erase("fallbackTitle");
        return p;
    };
    struct Case {
        std::string name;
        std::function<std::string()> run;
        std::string fault;
    };
    const std::string kOrder =
        "session event log is corrupt: query commit violates session ordering";
    const std::vector<Case> cases = {
        {"query with a mismatched runID",
         [&] {
             nlohmann::json p = query_payload("r9", "q9");
             p["message"]["runID"] = "other";
             return apply_fault(base, next(base, type::kQueryCommitted, p));
         },
         kOrder},
        {"query during a run",
         [&] {
             HistoryScript s = base;
             s.query("r3", "q3", "three");
             return apply_fault(s, next(s, type::kQueryCommitted, query_payload("r9", "q9")));
         },
         kOrder},
        {"query reusing a visible id",
         [&] {
             return apply_fault(base, next(base, type::kQueryCommitted, query_payload("r9", "q1")));
         },
         kOrder},
        {"fallback title on a second query",
         [&] {
             nlohmann::json p = query_payload("r9", "q9");
             p["fallbackTitle"] = "Hello";
             return apply_fault(base, next(base, type::kQueryCommitted, p));
         },
         "session event log is corrupt: fallback title does not target the first query"},
        {"revision of a missing message",
         [&] {
             HistoryScript s = base;
             nlohmann::json p = s.revise("q2", "q5", "r5", "new").payload;
             p["targetMessageId"] = "nope";
             return apply_fault(base, next(base, type::kQueryRevised, p));
         },
         "message not found: nope"},
        {"revision of an answer",
         [&] {
             HistoryScript s = base;
             nlohmann::json p = s.revise("q2", "q5", "r5", "new").payload;
             p["targetMessageId"] = identity::run_response_message_id("r1");
             return apply_fault(base, next(base, type::kQueryRevised, p));
         },
         "query revision target is not a visible user message"},
        {"revision with a stale count",
         [&] {
             HistoryScript s = base;
             nlohmann::json p = s.revise("q1", "q5", "r5", "new").payload;
             p["supersededMessageCount"] = 3;
             return apply_fault(base, next(base, type::kQueryRevised, p));
         },
         "query revision target is not a visible user message"},
        {"response for another run",
         [&] {
             HistoryScript s = base;
             s.query("r3", "q3", "three");
             HistoryScript other = s;
             nlohmann::json p = other.response("r3", "x").payload;
             p["runId"] = "r4";
             p["assistant"]["runID"] = "r4";
             return apply_fault(s, next(s, type::kResponseCommitted, p));
         },
         "run does not match the active session run"},
        {"second response of a run",
         [&] {
             HistoryScript s = base;
             nlohmann::json p = s.events().back().payload;
             return apply_fault(base, next(base, type::kResponseCommitted, p));
         },
         "run does not match the active session run"},
        {"completed run answered by a runtime notice",
         [&] {
             HistoryScript s = base;
             s.query("r3", "q3", "three");
             HistoryScript other = s;
             nlohmann::json p = other.response("r3", "x", "failed").payload;
             p["terminal"] = "completed";
             return apply_fault(s, next(s, type::kResponseCommitted, p));
         },
         "session event log is corrupt: completed runs require a stored model response"},
        {"failed run whose notice names another terminal",
         [&] {
             HistoryScript s = base;
             s.query("r3", "q3", "three");
             HistoryScript other = s;
             nlohmann::json p = other.response("r3", "x", "failed").payload;
             p["assistant"]["runtimeNotice"]["terminal"] = "interrupted";
             return apply_fault(s, next(s, type::kResponseCommitted, p));
         },
         "session event log is corrupt: stored non-success runs require a runtime response"},
        {"response whose context differs from its run",
         [&] {
             HistoryScript s = base;
             s.query("r3", "q3", "three");
             HistoryScript other = s;
             nlohmann::json p = other.response("r3", "x").payload;
             p["assistant"]["context"] = nlohmann::json::array({1});
             return apply_fault(s, next(s, type::kResponseCommitted, p));
         },
         "session event log is corrupt: response target differs from its run"},
        {"continuation of a completed run",
         [&] {
             HistoryScript s = base;
             const nlohmann::json p = s.continuation("c1", "r3", "r2", "q2").payload;
             return apply_fault(base, next(base, type::kContinuationCommitted, p));
         },
         "session event log is corrupt: continuation commit violates session ordering"},
        {"continuation of a run that may not resume",
         [&] {
             HistoryScript s;
             s.query("r1", "q1", "one");
             nlohmann::json p = HistoryScript(s).response("r1", "x", "failed").payload;
             p["assistant"]["runtimeNotice"]["recovery"] = {
                 {"resumable", false}, {"durable", true}, {"recommendedAction", "startOver"}};
             s.add(type::kResponseCommitted, p);
             const nlohmann::json c = HistoryScript(s).continuation("c1", "r2", "r1", "q1").payload;
             return apply_fault(s, next(s, type::kContinuationCommitted, c));
         },
         "session event log is corrupt: continuation commit violates session ordering"},
        {"continuation with a control id from a path",
         [&] {
             HistoryScript s;
             s.query("r1", "q1", "one");
             s.response("r1", "x", "failed");
             const nlohmann::json c =
                 HistoryScript(s).continuation("../x", "r2", "r1", "q1").payload;
             return apply_fault(s, next(s, type::kContinuationCommitted, c));
         },
         "invalid session store identifier"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.fault) << c.name;

    // A revision of the second of four messages keeps the first and the replacement.
    HistoryScript s = base;
    s.revise("q2", "q5", "r5", "new");
    const SessionProjection p = replayed(s);
    ASSERT_EQ(p.turns.size(), 3u);
    EXPECT_EQ(p.turns.back().id, "q5");
    EXPECT_EQ(p.state, "running");
}

TEST(SessionProjectionTest, WorkspaceMutationEvents) {
    const auto preparation = [](std::string id, std::string run, std::string input) {
        WorkspaceMutationPreparation p;
        p.mutation_id = std::move(id);
        p.run_id = std::move(run);
        p.run_input_id = std::move(input);
        p.tool_call_id = "call";
        p.operation = WorkspaceMutationOperation::Create;
        p.path = "src/a.txt";
        p.after_revision = "sha256:" + std::string(64, 'a');
        p.after_byte_size = 3;
        return protocol::write::to_value(p);
    };
    const std::string kOrder =
        "session event log is corrupt: workspace mutation preparation violates run ordering";

    HistoryScript readonly;
    readonly.query("r1", "q1", "one");
    EXPECT_EQ(apply_fault(readonly, StoredEvent::make(3, std::string(type::kMutationPrepared),
                                                      preparation("m1", "r1", "q1"))),
              kOrder);

    HistoryScript s;
    s.query("r1", "q1", "one", {}, true);
    s.add(type::kMutationPrepared, preparation("m1", "r1", "q1"));
    EXPECT_EQ(apply_fault(s, StoredEvent::make(4, std::string(type::kMutationPrepared),
                                               preparation("m1", "r1", "q1"))),
              kOrder);
    s.add(type::kMutationFailed, {{"mutationId", "m1"}, {"recovered", false}});
    EXPECT_EQ(apply_fault(s, StoredEvent::make(5, std::string(type::kMutationFailed),
                                               {{"mutationId", "m1"}, {"recovered", false}})),
              "session event log is corrupt: workspace mutation failure has no preparation");
    s.add(type::kMutationPrepared, preparation("m2", "r1", "q1"));
    s.add(type::kMutationCommitted, {{"mutationId", "m2"}, {"source", "normal"}});
    SessionProjection p = replayed(s);
    ASSERT_EQ(p.turns[0].workspace_mutations.size(), 1u);
    EXPECT_EQ(p.turns[0].workspace_mutations[0].committed_at, s.events().back().timestamp);

    // A mutation committed after a continuation's response reaches the continuation and the
    // response; its preparation outlives the end of its run.
    HistoryScript c;
    c.query("r1", "q1", "one", {}, true);
    c.response("r1", "x", "interrupted");
    nlohmann::json cont = HistoryScript(c).continuation("c1", "r2", "r1", "q1").payload;
    cont["identity"]["workspaceWriteEnabled"] = true;
    c.add(type::kContinuationCommitted, cont);
    c.add(type::kMutationPrepared, preparation("m3", "r2", "c1"));
    nlohmann::json answer = HistoryScript(c).response("r2", "done").payload;
    c.add(type::kResponseCommitted, answer);
    c.add(type::kMutationCommitted, {{"mutationId", "m3"}, {"source", "recovered"}});
    p = replayed(c);
    EXPECT_EQ(p.inputs.continuations.at("c1").workspace_mutations.size(), 1u);
    ASSERT_EQ(p.turns.back().workspace_mutations.size(), 1u);
    EXPECT_EQ(p.turns.back().workspace_mutations[0].source,
              WorkspaceMutationCommitSource::Recovered);
    EXPECT_TRUE(p.turns.back().workspace_write_enabled);
    EXPECT_TRUE(p.pending_workspace_mutations.empty());
}

TEST(SessionProjectionTest, RepositoryChecksBeforeCommitting) {
    NewMessage query;
    query.role = "user";
    query.state = "complete";
    query.run_id = "r1";
    query.response_language = "zh-Hans";
    EXPECT_EQ(projection_fault(history::validate_query_message(query, "r1")), "");
    query.response_language = "fr";
    EXPECT_EQ(projection_fault(history::validate_query_message(query, "r1")),
              "session event log is corrupt: query message is invalid");

    StoredMessage answer =
        HistoryScript::response_message("r1", "ok", "completed", support::UtcTime{});
    EXPECT_EQ(projection_fault(history::validate_committed_response(answer, "r1", "completed")),
              "");
    answer.context.push_back(1);
    EXPECT_EQ(projection_fault(history::validate_committed_response(answer, "r1", "completed")),
              "session event log is corrupt: committed response is invalid");
    StoredMessage notice = HistoryScript::response_message("r1", "x", "failed", support::UtcTime{});
    notice.warnings.push_back("w");
    EXPECT_EQ(projection_fault(history::validate_committed_response(notice, "r1", "failed")),
              "session event log is corrupt: runtime responses cannot contain model usage or "
              "warnings");
    notice.warnings.clear();
    notice.runtime_notice->category = "bad category";
    EXPECT_EQ(projection_fault(history::validate_committed_response(notice, "r1", "failed")),
              "session event log is corrupt: agent runtime notice is invalid");
}

}  // namespace
}  // namespace kesto::store
