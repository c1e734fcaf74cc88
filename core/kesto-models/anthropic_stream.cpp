#include "kesto-models/anthropic_stream.h"

#include <utility>

#include "kesto-models/content.h"
#include "kesto-support/json_reader.h"

namespace kesto::models {

namespace {

support::Unexpected<ModelError> invalid(std::string_view detail) {
    return support::unexpected(ModelError::invalid_stream(detail));
}

FinishReason finish_reason_of(std::string_view stop_reason) {
    if (stop_reason == "end_turn" || stop_reason == "stop_sequence") return FinishReason::Stop;
    if (stop_reason == "tool_use") return FinishReason::ToolCalls;
    if (stop_reason == "max_tokens") return FinishReason::Length;
    if (stop_reason == "refusal") return FinishReason::ContentFilter;
    if (stop_reason == "pause_turn") return FinishReason::Interrupted;
    return FinishReason::Unknown;
}

std::uint64_t block_index(const nlohmann::json& event) {
    return json_unsigned(json_at(event, "/index")).value_or(0);
}

// Appends a delta's string to a block's field, or puts it there when the field is no string.
void append_field(nlohmann::json& block, const char* field, const nlohmann::json* piece) {
    if (piece == nullptr || !piece->is_string()) return;
    auto& target = block[field];
    if (target.is_string()) {
        target.get_ref<std::string&>() += piece->get_ref<const std::string&>();
    } else {
        target = *piece;
    }
}

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

support::Expected<FinalizedToolCall, ModelError> anthropic::PartialToolCall::finalize(
    std::uint64_t index) && {
    if (!tool_call_bounds_hold(id, name, true)) return invalid(stream_error::kToolCallBounds);
    FinalizedToolCall out;
    if (!input_text.empty()) {
        auto [arguments, malformed] = parse_tool_arguments(input_text);
        out.call.arguments = std::move(arguments);
        out.malformed = malformed;
    } else {
        out.call.arguments = input ? std::move(*input) : nlohmann::json(nullptr);
        out.malformed = !out.call.arguments.is_object();
    }
    out.call.call_id = id.empty() ? "tool_" + std::to_string(index) : std::move(id);
    out.call.tool_name = std::move(name);
    return out;
}

void AnthropicSseAccumulator::update_usage(const nlohmann::json* usage) {
    if (usage == nullptr || !usage->is_object()) return;
    const auto take = [&](const char* key, std::optional<std::uint64_t>& latest) {
        if (auto value = json_unsigned(json_at(*usage, key))) latest = value;
    };
    take("/input_tokens", input_tokens_);
    take("/cache_creation_input_tokens", cache_creation_tokens_);
    take("/cache_read_input_tokens", cache_read_tokens_);
    take("/output_tokens", output_tokens_);
    if (json_unsigned(json_at(*usage, "/cache_creation/ephemeral_1h_input_tokens")).value_or(0) !=
        0)
        one_hour_cache_write_ = true;

    usage_.output_tokens = output_tokens_;
    if (cache_creation_tokens_ || cache_read_tokens_) {
        const std::uint64_t hit = cache_read_tokens_.value_or(0);
        const std::uint64_t miss =
            saturating_add(input_tokens_.value_or(0), cache_creation_tokens_.value_or(0));
        usage_.cache_hit_input_tokens = hit;
        usage_.cache_miss_input_tokens = miss;
        usage_.input_tokens = saturating_add(hit, miss);
    } else {
        usage_.input_tokens = input_tokens_;
        usage_.cache_hit_input_tokens.reset();
        usage_.cache_miss_input_tokens.reset();
    }
    if (input_tokens_ && cache_creation_tokens_ && cache_read_tokens_) {
        usage_.billing = BillingUsage{*input_tokens_, *cache_read_tokens_, *cache_creation_tokens_,
                                      one_hour_cache_write_};
    }
}

support::Expected<void, ModelError> AnthropicSseAccumulator::append_text(
    std::string_view piece, std::vector<ModelStreamDelta>& deltas) {
    if (piece.size() > kMaxAnswerBytes - answer_.size())
        return invalid(stream_error::kAnswerTooLarge);
    answer_.append(piece);
    deltas.push_back(ModelStreamDelta::text(std::string(piece)));
    return {};
}

void AnthropicSseAccumulator::update_raw_view(const std::string& type, nlohmann::json& event) {
    if (type == "message_start") {
        auto* message = json_at(event, "/message");
        if (message == nullptr || !message->is_object()) return;
        raw_message_ = std::move(*message);
        auto content = raw_message_.find("content");
        if (content == raw_message_.end()) return;
        nlohmann::json blocks = std::move(*content);
        raw_message_.erase(content);
        if (!blocks.is_array()) return;
        raw_blocks_.clear();
        std::uint64_t index = 0;
        for (auto& block : blocks) raw_blocks_[index++] = std::move(block);
    } else if (type == "message_delta") {
        if (auto* delta = json_at(event, "/delta"); delta != nullptr && delta->is_object()) {
            for (auto& [key, value] : delta->items()) raw_message_[key] = std::move(value);
        }
        if (auto* usage = json_at(event, "/usage"); usage != nullptr && usage->is_object()) {
            auto& target = raw_message_["usage"];
            if (target.is_null()) target = nlohmann::json::object();
            if (!target.is_object()) return;
            for (auto& [key, value] : usage->items()) target[key] = std::move(value);
        }
    } else if (type == "content_block_start") {
        auto* block = json_at(event, "/content_block");
        raw_blocks_[block_index(event)] = block != nullptr ? std::move(*block) : nlohmann::json();
    } else if (type == "content_block_delta") {
        const std::uint64_t index = block_index(event);
        const auto* delta = json_at(event, "/delta");
        const std::string* delta_type = json_string_at(event, "/delta/type");
        const std::string_view kind = delta_type != nullptr ? *delta_type : std::string_view();
        if (kind == "input_json_delta") {
            if (const auto* piece = json_string_at(event, "/delta/partial_json"))
                raw_inputs_[index] += *piece;
            return;
        }
        auto [slot, created] = raw_blocks_.try_emplace(index);
        if (created) {
            const bool thinking = kind == "thinking_delta" || kind == "signature_delta";
            slot->second = {{"type", thinking ? "thinking" : "text"}};
        }
        nlohmann::json& block = slot->second;
        if (!block.is_object() || delta == nullptr || !delta->is_object()) return;
        if (kind == "text_delta") {
            append_field(block, "text", json_at(*delta, "/text"));
        } else if (kind == "thinking_delta") {
            append_field(block, "thinking", json_at(*delta, "/thinking"));
        } else if (kind == "signature_delta") {
            append_field(block, "signature", json_at(*delta, "/signature"));
        } else if (kind == "citations_delta") {
            auto& citations = block["citations"];
            if (!citations.is_array()) citations = nlohmann::json::array();
            const auto* citation = json_at(*delta, "/citation");
            citations.push_back(citation != nullptr ? *citation : nlohmann::json());
        } else {
            for (const auto& [key, value] : delta->items())
                if (key != "type") block[key] = value;
        }
    }
}

LineResult AnthropicSseAccumulator::process_line_events(std::string_view line) {
    auto payload = event_line_payload(line);
    if (!payload) return support::unexpected(std::move(payload).error());
    std::vector<ModelStreamDelta> deltas;
    if (!*payload) return deltas;
    auto event = parse_event_payload(**payload);
    if (!event) return support::unexpected(std::move(event).error());
    stream_bytes_ = saturating_add(stream_bytes_, (*payload)->size());
    // Too much output, not too much input: shrinking the context would not help.
    if (stream_bytes_ > anthropic::kMaxStreamBytes) return invalid(stream_error::kAnswerTooLarge);
    const std::string* type_text = json_string_at(*event, "/type");
    if (type_text == nullptr) return deltas;
    const std::string type = *type_text;

    // The accepted view reads the event; the raw view then takes its parts.
    if (type == "error") {
        return invalid(stream_error::kStreamingError);
    } else if (type == "message_start") {
        update_usage(json_at(*event, "/message/usage"));
        deltas.push_back(ModelStreamDelta::usage(usage_));
    } else if (type == "message_delta") {
        if (const auto* stop = json_string_at(*event, "/delta/stop_reason"))
            finish_reason_ = finish_reason_of(*stop);
        update_usage(json_at(*event, "/usage"));
        deltas.push_back(ModelStreamDelta::usage(usage_));
    } else if (type == "message_stop") {
        terminal_ = true;
    } else if (type == "content_block_start") {
        const std::uint64_t index = block_index(*event);
        if (index > kMaxStreamIndex) return invalid(stream_error::kTooManyContentBlocks);
        const std::string* block_type = json_string_at(*event, "/content_block/type");
        if (block_type == nullptr) {
        } else if (*block_type == "text") {
            if (const auto* text = json_string_at(*event, "/content_block/text")) {
                if (auto added = append_text(*text, deltas); !added)
                    return support::unexpected(std::move(added).error());
            }
        } else if (*block_type == "thinking") {
            if (const auto* thinking = json_string_at(*event, "/content_block/thinking"))
                deltas.push_back(ModelStreamDelta::reasoning(*thinking));
        } else if (*block_type == "tool_use") {
            auto& call = tool_calls_[index];
            const auto* id = json_string_at(*event, "/content_block/id");
            const auto* name = json_string_at(*event, "/content_block/name");
            call.id = id != nullptr ? *id : std::string();
            call.name = name != nullptr ? *name : std::string();
            const auto* input = json_at(*event, "/content_block/input");
            call.input = input != nullptr ? std::optional<nlohmann::json>(*input) : std::nullopt;
        }
    } else if (type == "content_block_delta") {
        const std::string* delta_type = json_string_at(*event, "/delta/type");
        if (delta_type == nullptr) {
        } else if (*delta_type == "text_delta") {
            if (const auto* text = json_string_at(*event, "/delta/text")) {
                if (auto added = append_text(*text, deltas); !added)
                    return support::unexpected(std::move(added).error());
            }
        } else if (*delta_type == "thinking_delta") {
            if (const auto* thinking = json_string_at(*event, "/delta/thinking"))
                deltas.push_back(ModelStreamDelta::reasoning(*thinking));
        } else if (*delta_type == "input_json_delta") {
            auto& call = tool_calls_[block_index(*event)];
            if (const auto* piece = json_string_at(*event, "/delta/partial_json")) {
                if (piece->size() > anthropic::kMaxToolInputBytes - call.input_text.size())
                    return invalid(stream_error::kToolCallTooLarge);
                call.input_text += *piece;
            }
        }
    }
    update_raw_view(type, *event);
    return deltas;
}

support::Expected<AnthropicSseAccumulator::Finished, ModelError>
AnthropicSseAccumulator::finish_with_continuation(bool include_log_payload) && {
    if (!terminal_) return invalid(stream_error::kNoTerminalMarker);
    for (auto& [index, text] : raw_inputs_) {
        if (text.empty()) continue;
        auto block = raw_blocks_.find(index);
        if (block == raw_blocks_.end() || !block->second.is_object()) continue;
        if (auto input = support::parse_json(text)) {
            block->second["input"] = std::move(*input);
        } else {
            block->second["input"] = nullptr;
            block->second["_kesto"] = {{"rawInputJson", text}, {"malformedInputJson", true}};
        }
    }
    nlohmann::json content = nlohmann::json::array();
    for (auto& [index, block] : raw_blocks_) content.push_back(std::move(block));
    raw_blocks_.clear();
    if (compact(content).size() > anthropic::kMaxRawContentBytes)
        return support::unexpected(ModelError::context_window_exceeded(std::nullopt));

    auto finalized = finalize_tool_calls(std::move(tool_calls_));
    if (!finalized) return support::unexpected(std::move(finalized).error());
    if (answer_.empty() && finalized->calls.empty())
        return invalid(stream_error::kNoTextOrToolCall);

    if (finalized->malformed == 0 &&
        (finish_reason_ == FinishReason::Stop || finish_reason_ == FinishReason::ToolCalls)) {
        std::size_t call = 0;
        bool consistent = content_block_text(content) == answer_;
        for (const auto& block : content) {
            const std::string* block_type = json_string_at(block, "/type");
            if (!consistent) break;
            if (block_type != nullptr && *block_type == "tool_use") {
                if (call >= finalized->calls.size()) {
                    consistent = false;
                    break;
                }
                const auto& expected = finalized->calls[call++];
                const auto* id = json_string_at(block, "/id");
                const auto* name = json_string_at(block, "/name");
                const auto* input = json_at(block, "/input");
                if (id == nullptr || *id != expected.call_id || name == nullptr ||
                    *name != expected.tool_name || input == nullptr ||
                    !json_values_equal(*input, expected.arguments)) {
                    consistent = false;
                    break;
                }
            }
        }
        if (!consistent || call != finalized->calls.size())
            return invalid(stream_error::kContentMismatch);
    }

    Finished out;
    out.result.answer = std::move(answer_);
    out.result.usage = usage_;
    out.result.tool_calls = std::move(finalized->calls);
    out.result.finish_reason = finish_reason_;
    out.result.malformed_tool_calls = finalized->malformed;
    if (include_log_payload) {
        raw_message_["content"] = content;
        out.result.llm_log_payload =
            nlohmann::json{{"api", "anthropic.messages"},
                           {"assembledFromStream", true},
                           {"stage", "provider"},
                           {"body", std::move(raw_message_)},
                           {"_kesto", response_log_metadata(usage_, finalized->malformed)}};
    }
    out.raw_content = std::move(content);
    return out;
}

}  // namespace kesto::models
