#pragma once

// Builds the events of a valid `history.jsonl` the way the store's operations make them, and
// keeps its own record of the visible turns, independent of the projection, to compare with it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-session-store/events.h"
#include "kesto-session-store/stored_message.h"

namespace kesto::store::test_support {

class HistoryScript {
  public:
    explicit HistoryScript(std::string title = "New conversation");

    const std::vector<StoredEvent>& events() const { return events_; }
    const std::vector<StoredMessage>& turns() const { return turns_; }
    std::uint64_t last_sequence() const { return events_.size(); }

    // A user query that starts `run_id`; `context` is kept as the run's context.
    const StoredEvent& query(std::string_view run_id, std::string_view message_id,
                             std::string_view text, std::vector<nlohmann::json> context = {},
                             bool workspace_write = false);
    // The run's response: a model answer for "completed", else a runtime notice.
    const StoredEvent& response(std::string_view run_id, std::string_view text,
                                std::string_view terminal = "completed");
    // Replaces the visible user message `target_id` and everything after it.
    const StoredEvent& revise(std::string_view target_id, std::string_view replacement_id,
                              std::string_view run_id, std::string_view text);
    const StoredEvent& continuation(std::string_view control_id, std::string_view run_id,
                                    std::string_view interrupted_run_id,
                                    std::string_view source_query_id);
    const StoredEvent& rename(std::string_view title);
    const StoredEvent& pin(bool pinned);
    // Any event, with the next sequence.
    const StoredEvent& add(std::string_view type, nlohmann::json payload);

    // The whole log as `history.jsonl` holds it.
    std::string jsonl() const;

    // The message a response of `run_id` would carry.
    static StoredMessage response_message(std::string_view run_id, std::string_view text,
                                          std::string_view terminal, support::UtcTime at);

  private:
    support::UtcTime next_time() const;

    std::vector<StoredEvent> events_;
    std::vector<StoredMessage> turns_;
    bool placeholder_ = false;
    std::map<std::string, std::vector<nlohmann::json>, std::less<>> run_context_;
};

class RecordGenerator;

// A random conversation that keeps every rule of the history: queries, answers and runtime
// notices, revisions, continuations, renames and pins.
HistoryScript random_history(RecordGenerator& generate);

}  // namespace kesto::store::test_support
