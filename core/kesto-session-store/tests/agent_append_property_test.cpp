// A repository that keeps a session's agent window in memory and extends it append by append gives
// after every step what reading the whole log again gives: the same context after each append and
// the same refusal for each refused one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kesto-session-store/admission.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/repository.h"
#include "kesto-session-store/tests/support/agent_log_script.h"
#include "kesto-session-store/tests/support/run_script.h"
#include "kesto-session-store/tests/support/temp_folder.h"

namespace kesto::store {
namespace {

namespace fs = std::filesystem;
using test_support::derived_id;
using test_support::model_answer;
using test_support::query_message;
using test_support::tool_calls;
using test_support::tool_result;
using test_support::user_message;
using testing::TempFolder;
using M = AgentMessage;

// The same steps go to two sessions of one repository: the live one keeps its agent model cached
// and extends it; the model of the other is pushed out of the cache before each write, so the
// write reads its log again and builds the window whole. (A second repository cannot stand in
// for the full path: opening a store interrupts the runs it finds open.)
constexpr std::string_view kLive = "ws-live";
constexpr std::string_view kFull = "ws-full";
constexpr std::string_view kFiller = "ws-filler";

// One agent-log write to a session.
using AgentWrite = std::function<StoreResult<AgentContextUpdate>(std::string_view workspace,
                                                                 std::string_view session)>;

// What two sessions written alike share: every event but its identifier and time.
std::vector<std::tuple<std::uint64_t, std::string, nlohmann::json>> shape(
    const std::vector<AgentMessageEvent>& events) {
    std::vector<std::tuple<std::uint64_t, std::string, nlohmann::json>> out;
    for (const AgentMessageEvent& event : events)
        out.emplace_back(event.sequence, event.type, event.payload);
    return out;
}

class IncrementalAgentLog : public ::testing::Test {
  protected:
    void SetUp() override {
        repository_ = std::make_unique<JsonlSessionRepository>(temp_.path());
        for (std::string_view workspace : {kLive, kFull}) {
            auto created = repository_->create(workspace, "Incremental");
            ASSERT_TRUE(created) << created.error().message();
            sessions_[std::string(workspace)] = created->projection.id;
        }
        for (std::size_t i = 0; i + 1 < kProjectionCacheEntries; ++i) {
            auto created = repository_->create(kFiller, "Filler");
            ASSERT_TRUE(created) << created.error().message();
            fillers_.push_back(created->projection.id);
        }
    }

    // Touches the fillers, which pushes out the other session's model (written before the live
    // one, so older), then the live one. Loading the other again pushes out the filler touched
    // first, so the next round starts one filler later and ends with the one missing: it loads
    // only that one.
    void evict_full_model() {
        for (std::size_t i = 0; i < fillers_.size(); ++i) {
            const std::string& filler = fillers_[(rotation_ + i) % fillers_.size()];
            auto touched = repository_->read_agent_process_page(kFiller, filler, std::nullopt, 1);
            ASSERT_TRUE(touched) << touched.error().message();
        }
        ++rotation_;
        auto touched = repository_->read_agent_process_page(kLive, live(), std::nullopt, 1);
        ASSERT_TRUE(touched) << touched.error().message();
    }

    const std::string& live() { return sessions_[std::string(kLive)]; }
    const std::string& full() { return sessions_[std::string(kFull)]; }

    void check_write(const std::string& label, const AgentWrite& write) {
        SCOPED_TRACE(label);
        evict_full_model();
        auto full_result = write(kFull, full());
        auto live_result = write(kLive, live());
        ASSERT_EQ(bool(live_result), bool(full_result))
            << (live_result ? full_result.error().message() : live_result.error().message());
        if (!live_result) {
            EXPECT_EQ(live_result.error().message(), full_result.error().message());
            ++refused_;
            return;
        }
        const AgentContextView& live = live_result->context;
        const AgentContextView& full = full_result->context;
        EXPECT_EQ(live.messages, full.messages);
        EXPECT_EQ(live.active_start_sequence, full.active_start_sequence);
        EXPECT_EQ(live.last_sequence, full.last_sequence);
        EXPECT_EQ(shape(live.active_events), shape(full.active_events));
        EXPECT_EQ(shape(live_result->events), shape(full_result->events));
        branch_ = live.messages;
        tail_ = live.last_sequence;
    }

    // Every other append of the live session takes the path that returns only the events; its
    // view is then read.
    void append(const std::string& label, const AgentMessage& message) {
        const bool record = ++appends_ % 2 == 0;
        check_write(label,
                    [&](std::string_view workspace,
                        std::string_view session) -> StoreResult<AgentContextUpdate> {
                        if (!record || workspace == kFull)
                            return repository_->append_agent_message(workspace, session, message);
                        auto events =
                            repository_->record_agent_message(workspace, session, message);
                        if (!events) return support::unexpected(std::move(events).error());
                        auto view = repository_->read_agent_messages(workspace, session);
                        if (!view) return support::unexpected(std::move(view).error());
                        return AgentContextUpdate{std::move(*view), std::move(*events)};
                    });
    }

    // A history step, taken in both sessions.
    template <class Step>
    StoreResult<SessionUpdate> both(Step step) {
        auto full_update = step(kFull, full());
        EXPECT_TRUE(full_update) << full_update.error().message();
        return step(kLive, live());
    }

    TempFolder temp_;
    std::unique_ptr<JsonlSessionRepository> repository_;
    std::map<std::string, std::string> sessions_;
    std::vector<std::string> fillers_;
    std::size_t rotation_ = 0;
    std::vector<AgentMessage> branch_;
    std::uint64_t tail_ = 0;
    int refused_ = 0;
    int appends_ = 0;
};

TEST_F(IncrementalAgentLog, EveryStepMatchesAFreshReadOfTheSameFiles) {
    std::mt19937 random(20261217);
    const auto chance = [&](int percent) {
        return std::uniform_int_distribution<int>(0, 99)(random) < percent;
    };
    std::uint64_t next_id = 1;
    int runs = 0;
    std::optional<std::string> open_run;
    std::string open_query;
    std::vector<std::string> used_calls;
    // An interrupted run a continuation may resume: its run and its query.
    std::optional<std::pair<std::string, std::string>> interrupted;
    std::optional<AgentMessage> unanswered;  // a committed answer not yet in the agent log

    for (int step = 0; step < 100; ++step) {
        const std::string label = "step " + std::to_string(step);
        if (unanswered && chance(50)) {
            append(label + " committed answer", *unanswered);
            unanswered.reset();
        }
        if (!branch_.empty() && chance(6)) {
            // A rebase restating the branch; now and then one that missed the tail.
            const bool stale = chance(30);
            const std::optional<std::uint64_t> through =
                stale ? std::optional<std::uint64_t>(tail_ > 0 ? tail_ - 1 : 1) : tail_;
            std::optional<std::string> boundary;
            for (auto at = branch_.rbegin(); at != branch_.rend() && !boundary; ++at) {
                if (!std::holds_alternative<M::Tool>(at->value))
                    boundary = agent_message_identity_key(*at);
            }
            const std::vector<AgentMessage> messages = branch_;
            check_write(label + " rebase", [&](std::string_view workspace,
                                               std::string_view session) {
                return repository_->rebase_agent_context(workspace, session, "toolsetCompatibility",
                                                         through, boundary, std::nullopt, messages);
            });
            continue;
        }
        if (!open_run) {
            if (interrupted && chance(40)) {
                const auto [run, query] = *interrupted;
                const std::string control_id = "k-" + std::to_string(runs);
                const std::string next_run = "run-" + std::to_string(++runs);
                append(label + " continuation",
                       AgentMessage{M::ContinuationControl{
                           control_id, run, query, continuation_control_content(run, query)}});
                ContinuationCommitIdentity identity;
                identity.run_id = next_run;
                identity.interrupted_run_id = run;
                identity.source_query_message_id = query;
                identity.response_language = "en";
                auto started = both([&](std::string_view workspace, std::string_view session) {
                    return repository_->start_continuation(workspace, session, control_id,
                                                           identity);
                });
                ASSERT_TRUE(started) << started.error().message();
                interrupted.reset();
                open_run = next_run;
                open_query = query;
                continue;
            }
            if (chance(10)) {
                // An answer the history never committed is refused.
                append(label + " uncommitted answer",
                       test_support::answer(derived_id(900000 + next_id++), "unsaid"));
                continue;
            }
            const std::string run = "run-" + std::to_string(++runs);
            const std::string query = "q-" + std::to_string(runs);
            append(label + " intent", user_message(query, "Question " + query));
            auto started = both([&](std::string_view workspace, std::string_view session) {
                return repository_->start_run(workspace, session, run,
                                              query_message(query, run, "Question " + query));
            });
            ASSERT_TRUE(started) << started.error().message();
            interrupted.reset();
            open_run = run;
            open_query = query;
            continue;
        }
        const int pick = std::uniform_int_distribution<int>(0, 99)(random);
        if (pick < 55) {
            // A tool round: usually every result in order, sometimes one missing or out of turn.
            const int count = std::uniform_int_distribution<int>(1, 3)(random);
            std::vector<std::string> calls;
            for (int i = 0; i < count; ++i) calls.push_back("call-" + std::to_string(next_id++));
            if (!used_calls.empty() && chance(8)) calls.back() = used_calls.front();
            append(label + " tool calls", tool_calls(derived_id(next_id++), calls));
            std::vector<std::string> results = calls;
            if (chance(15)) results.pop_back();
            if (results.size() > 1 && chance(15)) std::swap(results.front(), results.back());
            for (const std::string& call : results)
                append(label + " result " + call, tool_result(call, "output of " + call));
            used_calls.insert(used_calls.end(), calls.begin(), calls.end());
        } else if (pick < 65) {
            // An identifier reused with other content is refused; the same content is a repeat.
            append(label + " reused query", user_message(open_query, "Something else"));
            append(label + " repeated query", user_message(open_query, "Question " + open_query));
        } else if (pick < 85) {
            const std::string text = "Answer of " + *open_run;
            auto finished = both([&](std::string_view workspace, std::string_view session) {
                return repository_->finish_run(workspace, session, *open_run, "completed",
                                               model_answer(*open_run, text));
            });
            ASSERT_TRUE(finished) << finished.error().message();
            unanswered = test_support::answer(identity::run_response_message_id(*open_run), text);
            open_run.reset();
        } else {
            NewMessage notice = NewMessage::runtime_notice_message(
                identity::run_response_message_id(*open_run), *open_run, "Stopped.", "interrupted",
                "recovery", "processInterrupted");
            auto finished = both([&](std::string_view workspace, std::string_view session) {
                return repository_->finish_run(workspace, session, *open_run, "interrupted",
                                               notice);
            });
            ASSERT_TRUE(finished) << finished.error().message();
            const StoredMessage& turn = finished->projection.turns.back();
            ASSERT_TRUE(turn.runtime_notice.has_value());
            unanswered = AgentMessage{M::RuntimeNotice{turn.id, turn.text, *turn.runtime_notice}};
            interrupted = std::pair{*open_run, open_query};
            open_run.reset();
        }
    }
    // The walk reached what it is for: a long log, rebases and refusals among the steps.
    EXPECT_GT(tail_, 100u);
    EXPECT_GT(refused_, 5);
}

}  // namespace
}  // namespace kesto::store
