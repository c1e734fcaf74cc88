#pragma once

// The saved process trace of a finished (or still running) run, rebuilt from the session's agent
// log: what the agent said between tool calls and which tools it used, with their state, timing
// and result summaries. Nothing about the trace is stored apart from the log.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-contract/kap_contract.h"
#include "kesto-core/core_runtime.h"
#include "kesto-models/agent_message.h"
#include "kesto-models/content.h"
#include "kesto-protocol/enumerations.h"
#include "kesto-session-store/session_repository.h"
#include "kesto-support/rfc3339.h"

namespace kesto::core::runtime {

using RunActivity = contract::KAPRunActivityReadResult;

inline constexpr std::size_t kMaxActivityItems = 400;
inline constexpr std::uint64_t kActivityPageLimit = 512;
inline constexpr std::uint32_t kMaxActivityTurns = 1'000;
inline constexpr std::size_t kNarrationLimit = 4'096;

// The working state of one read: the log's records go in one by one, the activity comes out.
class RunActivityBuilder {
  public:
    explicit RunActivityBuilder(std::string run_id);

    // One log record: "message.appended" carries one agent message, "context.rebased" a
    // "messages" array (observed without a time); other records are passed over. A malformed
    // record fails the read.
    CoreResult<void> observe_record(std::string_view type, const nlohmann::json& payload,
                                    std::optional<support::UtcTime> time);
    // An assistant message of the run (by its turn identifier) or a tool result of one of its
    // calls; everything else is passed over.
    void observe_message(const models::AgentMessage& message, std::optional<support::UtcTime> time);

    RunActivity finish(protocol::ResponseLanguage language) const;

  private:
    struct Call {
        std::uint32_t turn = 0;
        std::optional<support::UtcTime> time;
        models::AgentToolCall call;
        std::optional<nlohmann::json> result;
        std::optional<support::UtcTime> result_time;
    };
    struct Entry {
        bool narration = false;
        std::string id;  // message id or call id
        std::string text;
        std::uint32_t turn = 0;
    };

    std::string run_id_;
    std::unordered_map<std::string, std::uint32_t> turns_;
    std::set<std::string> taken_;
    std::map<std::string, Call> calls_;
    std::vector<Entry> entries_;
    std::vector<models::RunPlanItem> plan_;
    std::optional<support::UtcTime> started_;
    std::optional<support::UtcTime> completed_;
    std::optional<support::UtcTime> previous_time_;
};

// Reads the session's agent log from its beginning, 512 records a page, and builds the run's
// activity: at most the newest 400 items, the older ones counted.
CoreResult<RunActivity> read_run_activity(store::SessionRepository& repository,
                                          std::string_view workspace_id,
                                          std::string_view session_id, std::string_view run_id,
                                          protocol::ResponseLanguage language);

}  // namespace kesto::core::runtime
