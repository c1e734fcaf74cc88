#include "kesto-session-store/tests/support/history_script.h"

#include <algorithm>
#include <chrono>

#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/history.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/tests/support/store_records.h"
#include "kesto-session-store/title.h"

namespace kesto::store::test_support {

HistoryScript::HistoryScript(std::string title) {
    const TitleSource source =
        title == history::kDefaultTitle ? TitleSource::Placeholder : TitleSource::User;
    placeholder_ = source == TitleSource::Placeholder;
    add(history::event_type::kSessionCreated,
        history::session_created_payload(title, source, std::nullopt, next_time()));
}

support::UtcTime HistoryScript::next_time() const {
    using namespace std::chrono;
    return support::UtcTime{sys_days{year{2025} / 1 / 1}} + seconds(events_.size()) +
           milliseconds(events_.size() % 3 == 0 ? 0 : 250);
}

const StoredEvent& HistoryScript::add(std::string_view type, nlohmann::json payload) {
    events_.push_back(StoredEvent::make_at(next_time(), events_.size() + 1, std::string(type),
                                           std::move(payload)));
    return events_.back();
}

const StoredEvent& HistoryScript::query(std::string_view run_id, std::string_view message_id,
                                        std::string_view text, std::vector<nlohmann::json> context,
                                        bool workspace_write) {
    QueryCommittedPayload payload;
    payload.run_id = run_id;
    payload.response_language = "en";
    StoredMessage& m = payload.message;
    m.id = message_id;
    m.role = "user";
    m.text = text;
    m.created_at = next_time();
    m.state = "complete";
    m.run_id = std::string(run_id);
    m.context = context;
    m.workspace_write_enabled = workspace_write;
    if (placeholder_ && events_.size() == 1) payload.fallback_title = history::fallback_title(text);
    run_context_[std::string(run_id)] = std::move(context);
    turns_.push_back(m);
    return add(history::event_type::kQueryCommitted, protocol::write::to_value(payload));
}

StoredMessage HistoryScript::response_message(std::string_view run_id, std::string_view text,
                                              std::string_view terminal, support::UtcTime at) {
    StoredMessage m;
    m.id = identity::run_response_message_id(run_id);
    m.role = "assistant";
    m.text = text;
    m.created_at = at;
    m.state = "complete";
    m.run_id = std::string(run_id);
    if (terminal == "completed") {
        m.response_kind = "model";
        m.usage = nlohmann::json{{"inputTokens", 10}, {"outputTokens", 3}};
    } else {
        m.response_kind = "runtime";
        m.runtime_notice = RuntimeNoticeMetadata{std::string(run_id), std::string(terminal),
                                                 "runtime", "stopped", std::nullopt};
    }
    return m;
}

const StoredEvent& HistoryScript::response(std::string_view run_id, std::string_view text,
                                           std::string_view terminal) {
    ResponseCommittedPayload payload{std::string(run_id), std::string(terminal),
                                     response_message(run_id, text, terminal, next_time())};
    StoredMessage visible = payload.assistant;
    visible.context = run_context_[std::string(run_id)];
    turns_.push_back(std::move(visible));
    return add(history::event_type::kResponseCommitted, protocol::write::to_value(payload));
}

const StoredEvent& HistoryScript::revise(std::string_view target_id,
                                         std::string_view replacement_id, std::string_view run_id,
                                         std::string_view text) {
    const auto target = std::find_if(turns_.begin(), turns_.end(),
                                     [&](const StoredMessage& m) { return m.id == target_id; });
    QueryRevisedPayload payload;
    payload.revision_id = "rev-" + std::string(replacement_id);
    payload.target_message_id = target_id;
    if (target != turns_.begin()) payload.base_message_id = std::prev(target)->id;
    payload.run_id = run_id;
    payload.response_language = "en";
    const std::vector<StoredMessage> superseded(target, turns_.end());
    payload.superseded_message_count = superseded.size();
    payload.superseded_through_message_id = turns_.back().id;
    payload.superseded_message_id_digest = superseded_message_id_digest(superseded);
    StoredMessage& m = payload.replacement;
    m.id = replacement_id;
    m.role = "user";
    m.text = text;
    m.created_at = next_time();
    m.state = "complete";
    m.run_id = std::string(run_id);
    m.context = target->context;
    run_context_[std::string(run_id)] = m.context;
    turns_.erase(target, turns_.end());
    turns_.push_back(m);
    return add(history::event_type::kQueryRevised, protocol::write::to_value(payload));
}

const StoredEvent& HistoryScript::continuation(std::string_view control_id, std::string_view run_id,
                                               std::string_view interrupted_run_id,
                                               std::string_view source_query_id) {
    ContinuationCommittedPayload payload;
    payload.control_id = control_id;
    payload.identity.run_id = run_id;
    payload.identity.interrupted_run_id = interrupted_run_id;
    payload.identity.source_query_message_id = source_query_id;
    payload.identity.response_language = "en";
    run_context_[std::string(run_id)] = {};
    return add(history::event_type::kContinuationCommitted, protocol::write::to_value(payload));
}

const StoredEvent& HistoryScript::rename(std::string_view title) {
    return add(history::event_type::kSessionMetadataUpdated,
               {{"operation", "rename"}, {"title", title}, {"titleSource", "user"}});
}

const StoredEvent& HistoryScript::pin(bool pinned) {
    nlohmann::json at =
        pinned ? nlohmann::json(support::format_rfc3339_utc(next_time())) : nlohmann::json(nullptr);
    return add(history::event_type::kSessionMetadataUpdated,
               {{"operation", "setPinned"}, {"pinnedAt", std::move(at)}});
}

std::string HistoryScript::jsonl() const {
    std::string out;
    for (const StoredEvent& event : events_) out += *encode_event_line(event);
    return out;
}

// A random conversation that keeps every rule of the history.
HistoryScript random_history(RecordGenerator& g) {
    HistoryScript s(g.chance() ? "New conversation" : "Chosen " + g.text());
    int runs = 0;
    std::optional<std::string> active;
    std::optional<std::string> resumable;  // the run a continuation may resume
    std::string last_query;
    const auto text = [&] { return "q " + g.text(); };
    for (auto steps = 1 + g.below(24); steps > 0; --steps) {
        const std::string run = "r" + std::to_string(++runs);
        if (active) {
            static constexpr std::string_view terminals[] = {"completed", "failed", "cancelled",
                                                             "interrupted", "budgetExhausted"};
            const std::string_view terminal = terminals[g.below(5)];
            s.response(*active, "a " + g.text(), terminal);
            resumable = terminal == "completed" ? std::nullopt : active;
            active.reset();
            continue;
        }
        switch (g.below(5)) {
            case 0:
                if (resumable && !last_query.empty()) {
                    s.continuation("c" + run, run, *resumable, last_query);
                    active = run;
                    resumable.reset();
                    break;
                }
                [[fallthrough]];
            case 1: {
                std::vector<nlohmann::json> context;
                for (auto n = g.below(3); n > 0; --n) context.push_back(g.json_value());
                last_query = "q" + run;
                s.query(run, last_query, text(), std::move(context), g.chance());
                active = run;
                resumable.reset();
                break;
            }
            case 2: {
                std::vector<std::string> users;
                for (const StoredMessage& m : s.turns())
                    if (m.role == "user") users.push_back(m.id);
                if (users.empty()) break;
                last_query = "v" + run;
                s.revise(users[g.below(users.size())], last_query, run, text());
                active = run;
                resumable.reset();
                break;
            }
            case 3:
                s.rename(" Title " + g.text());
                break;
            default:
                s.pin(g.chance());
        }
    }
    return s;
}

}  // namespace kesto::store::test_support
