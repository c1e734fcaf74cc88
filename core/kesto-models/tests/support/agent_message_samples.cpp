#include "agent_message_samples.h"

#include <array>
#include <limits>
#include <string_view>

namespace kesto::models::testing {

std::string AgentMessageSamples::text(std::size_t max_length) {
    static constexpr std::array<std::string_view, 16> kPieces{"a",
                                                              "Z",
                                                              "0",
                                                              " ",
                                                              "\"",
                                                              "\\",
                                                              "/",
                                                              "\n",
                                                              "\t",
                                                              "\x01",
                                                              "\x1f",
                                                              "\x7f",
                                                              "\xC3\xA9",
                                                              "\xE2\x82\xAC",
                                                              "\xF0\x9F\x98\x80",
                                                              "m:"};
    std::string out;
    std::size_t length = below(max_length + 1);
    for (std::size_t i = 0; i < length; ++i) out += kPieces[below(kPieces.size())];
    return out;
}

std::string AgentMessageSamples::damaged(std::string text) {
    static constexpr std::string_view kAlphabet = "{}[]\":,0123456789-.eE \\ntrufalsnoleoi";
    if (below(10) == 0) {
        text.clear();
        for (std::size_t n = below(64); n > 0; --n) text += static_cast<char>(below(256));
        return text;
    }
    for (std::size_t n = 1 + below(3); n > 0 && !text.empty(); --n) {
        std::size_t at = below(text.size());
        switch (below(3)) {
            case 0:
                text[at] = kAlphabet[below(kAlphabet.size())];
                break;
            case 1:
                text.erase(at, 1 + below(8));
                break;
            default:
                text.insert(at, 1, kAlphabet[below(kAlphabet.size())]);
        }
    }
    return text;
}

nlohmann::json AgentMessageSamples::value(int depth) {
    switch (below(depth > 0 ? 9 : 7)) {
        case 0:
            return nullptr;
        case 1:
            return coin();
        case 2:
            return std::uniform_int_distribution<std::uint64_t>()(random_);
        case 3:
            return -static_cast<std::int64_t>(below(std::numeric_limits<std::int32_t>::max())) - 1;
        case 4: {
            static constexpr std::array<double, 8> kFloats{
                0.5, -2.25, 1e20, 100.0, 3.141592653589793, 1e-7, -0.0, 123456789.125};
            return kFloats[below(kFloats.size())];
        }
        case 5:
        case 6:
            return text();
        case 7: {
            nlohmann::json items = nlohmann::json::array();
            for (std::size_t i = below(4); i > 0; --i) items.push_back(value(depth - 1));
            return items;
        }
        default: {
            nlohmann::json object = nlohmann::json::object();
            for (std::size_t i = below(4); i > 0; --i) object[text(6)] = value(depth - 1);
            return object;
        }
    }
}

AgentImage AgentMessageSamples::image() {
    return AgentImage{
        text(),
        coin() ? "image/png" : text(),
        static_cast<std::uint32_t>(std::uniform_int_distribution<std::uint32_t>()(random_)),
        static_cast<std::uint32_t>(below(9000)),
        std::uniform_int_distribution<std::uint64_t>()(random_),
        text(64),
        {}};
}

AgentToolCall AgentMessageSamples::tool_call() {
    return AgentToolCall{text(), text(), value()};
}

RuntimeNoticeMetadata AgentMessageSamples::notice() {
    RuntimeNoticeMetadata notice{text(), text(), text(), text(), std::nullopt};
    if (coin()) {
        RuntimeRecoveryMetadata recovery;
        recovery.resumable = coin();
        recovery.durable = coin();
        recovery.recommended_action = static_cast<RuntimeRecoveryAction>(below(7));
        if (coin()) {
            RuntimeRecoveryProgress progress;
            if (coin())
                progress.elapsed_ms = std::uniform_int_distribution<std::uint64_t>()(random_);
            if (coin()) progress.model_turns = static_cast<std::uint32_t>(below(1000));
            if (coin()) progress.completed_tool_calls = std::numeric_limits<std::uint32_t>::max();
            recovery.progress = progress;
        }
        notice.recovery = recovery;
    }
    return notice;
}

ContextCheckpointV1 AgentMessageSamples::checkpoint() {
    auto ids = [&] {
        std::vector<std::string> out;
        for (std::size_t i = below(3); i > 0; --i) out.push_back(text(4));
        return out;
    };
    auto items = [&] {
        std::vector<CheckpointSourceItem> out;
        for (std::size_t i = below(3); i > 0; --i) out.push_back({text(), ids()});
        return out;
    };
    auto maybe = [&] { return coin() ? std::optional<std::string>(text()) : std::nullopt; };
    ContextCheckpointV1 c;
    c.checkpoint_id = text();
    c.source_digest = text();
    c.covered_through_message_id = text();
    if (coin()) c.active_query = CheckpointActiveQuery{text(), text(40)};
    if (coin()) c.objective = CheckpointSourceItem{text(), ids()};
    c.user_constraints = items();
    for (std::size_t i = below(3); i > 0; --i) c.decisions.push_back({text(), text(3), ids()});
    for (std::size_t i = below(3); i > 0; --i)
        c.rejected_alternatives.push_back({text(), text(), ids()});
    c.completed_work = items();
    c.open_questions = items();
    c.next_actions = items();
    for (std::size_t i = below(3); i > 0; --i)
        c.evidence_receipts.push_back({text(), text(), maybe(), maybe(), maybe(), maybe()});
    c.loss_notes = ids();
    c.semantic_fallback = coin();
    c.prompt_revision = text();
    c.estimator_revision = text();
    return c;
}

AgentMessage AgentMessageSamples::message(std::size_t role) {
    switch (role) {
        case 0:
            return {AgentMessage::ContextCheckpoint{checkpoint()}};
        case 1: {
            AgentMessage::User user{text(), text(40), {}};
            for (std::size_t i = below(3); i > 0; --i) user.images.push_back(image());
            return {user};
        }
        case 2:
            return {AgentMessage::ContinuationControl{text(), text(), text(), text(40)}};
        case 3: {
            AgentMessage::Assistant assistant{text(), text(40), {}};
            for (std::size_t i = below(3); i > 0; --i) assistant.tool_calls.push_back(tool_call());
            return {assistant};
        }
        case 4:
            return {AgentMessage::RuntimeNotice{text(), text(40), notice()}};
        default:
            return {AgentMessage::Tool{text(), text(40)}};
    }
}

}  // namespace kesto::models::testing
