#include "kesto-models/openai_stream.h"

#include <utility>

namespace kesto::models {

namespace {

support::Unexpected<ModelError> invalid(std::string_view detail) {
    return support::unexpected(ModelError::invalid_stream(detail));
}

FinishReason finish_reason_of(std::string_view reason) {
    if (reason == "stop") return FinishReason::Stop;
    if (reason == "tool_calls" || reason == "function_call") return FinishReason::ToolCalls;
    if (reason == "length") return FinishReason::Length;
    if (reason == "content_filter") return FinishReason::ContentFilter;
    if (reason == "insufficient_system_resource") return FinishReason::Interrupted;
    return FinishReason::Unknown;
}

std::optional<std::uint64_t> first_unsigned(const nlohmann::json& object,
                                            std::initializer_list<std::string_view> pointers) {
    for (const auto pointer : pointers) {
        if (auto value = json_unsigned(json_at(object, pointer))) return value;
    }
    return std::nullopt;
}

std::uint64_t key_of(const nlohmann::json& element, std::uint64_t position) {
    return json_unsigned(json_at(element, "/index")).value_or(position);
}

}  // namespace

support::Expected<FinalizedToolCall, ModelError> openai::PartialToolCall::finalize(
    std::uint64_t index) && {
    if (!tool_call_bounds_hold(id, name, true)) return invalid(stream_error::kToolCallBounds);
    auto [parsed, malformed] = parse_tool_arguments(arguments);
    FinalizedToolCall out;
    out.call = {id.empty() ? "tool_" + std::to_string(index) : std::move(id), std::move(name),
                std::move(parsed)};
    out.malformed = malformed;
    return out;
}

void merge_json_value(nlohmann::json& target, const nlohmann::json& piece) {
    if (target.is_null()) {
        target = piece;
    } else if (target.is_string() && piece.is_string()) {
        target.get_ref<std::string&>() += piece.get_ref<const std::string&>();
    } else if (target.is_array() && piece.is_array()) {
        for (const auto& item : piece) target.push_back(item);
    } else if (target.is_object() && piece.is_object()) {
        for (const auto& [key, value] : piece.items()) merge_json_value(target[key], value);
    } else if (!piece.is_null()) {
        target = piece;
    }
}

void merge_message_delta(ChatChoiceLog& record, const nlohmann::json& piece) {
    for (const auto& [key, value] : piece.items()) {
        if (key == "tool_calls") {
            if (!value.is_array()) continue;
            std::uint64_t position = 0;
            for (const auto& element : value) {
                auto& entry = record.tool_calls[key_of(element, position++)];
                if (entry.is_null()) entry = nlohmann::json::object();
                if (!element.is_object()) continue;
                for (const auto& [member, part] : element.items()) {
                    if (member == "index") continue;
                    if (member == "type") {
                        entry[member] = part;
                    } else {
                        merge_json_value(entry[member], part);
                    }
                }
            }
        } else if (key == "role") {
            record.message["role"] = value;
        } else {
            merge_json_value(record.message[key], value);
        }
    }
}

void ChatSseAccumulator::record_for_log(const nlohmann::json& chunk) {
    if (log_truncated_) return;
    // Merging never makes the record larger than the pieces merged into it.
    const std::uint64_t size = estimated_json_size(chunk);
    if (size > kMaxChatLogBytes - log_bytes_) {
        log_truncated_ = true;
        return;
    }
    log_bytes_ += size;
    for (const auto& [key, value] : chunk.items()) {
        if (key != "choices") log_top_[key] = value;
    }
    const auto* choices = json_at(chunk, "/choices");
    if (choices == nullptr || !choices->is_array()) return;
    std::uint64_t position = 0;
    for (const auto& element : *choices) {
        const std::uint64_t key = key_of(element, position++);
        auto& record = log_choices_[key];
        if (!element.is_object()) continue;
        record.fields["index"] = key;
        for (const auto& [member, value] : element.items()) {
            if (member != "message" && member != "delta") record.fields[member] = value;
        }
        for (const char* part : {"message", "delta"}) {
            const auto found = element.find(part);
            if (found != element.end() && found->is_object()) merge_message_delta(record, *found);
        }
    }
}

void ChatSseAccumulator::update_usage(const nlohmann::json& u) {
    auto input = first_unsigned(u, {"/prompt_tokens", "/input_tokens"});
    const auto cached =
        first_unsigned(u, {"/prompt_tokens_details/cached_tokens",
                           "/input_tokens_details/cached_tokens", "/prompt_cache_hit_tokens"});
    const auto miss = first_unsigned(u, {"/prompt_cache_miss_tokens"});
    const auto output = first_unsigned(u, {"/completion_tokens", "/output_tokens"});
    if (!input && cached && miss && *cached + *miss >= *cached) input = *cached + *miss;
    if (input) {
        usage_.input_tokens = input;
        usage_.cache_hit_input_tokens.reset();
        usage_.cache_miss_input_tokens.reset();
        if (cached && miss) {
            if (*cached <= *input && *miss == *input - *cached) {
                usage_.cache_hit_input_tokens = cached;
                usage_.cache_miss_input_tokens = miss;
            }
        } else if (cached) {
            if (*cached <= *input) {
                usage_.cache_hit_input_tokens = cached;
                usage_.cache_miss_input_tokens = *input - *cached;
            }
        } else if (miss) {
            if (*miss <= *input) {
                usage_.cache_hit_input_tokens = *input - *miss;
                usage_.cache_miss_input_tokens = miss;
            }
        }
    }
    if (output) usage_.output_tokens = output;
}

LineResult ChatSseAccumulator::process_line_events(std::string_view line) {
    auto payload = event_line_payload(line);
    if (!payload) return support::unexpected(std::move(payload).error());
    std::vector<ModelStreamDelta> deltas;
    if (!*payload) return deltas;
    if (**payload == "[DONE]") {
        terminal_seen_ = true;
        return deltas;
    }
    auto chunk = parse_event_payload(**payload);
    if (!chunk) return support::unexpected(std::move(chunk).error());
    if (log_capture_ && chunk->is_object() && !chunk->empty()) record_for_log(*chunk);

    if (const auto* reason = json_string_at(*chunk, "/choices/0/finish_reason")) {
        terminal_seen_ = true;
        finish_reason_ = finish_reason_of(*reason);
    }
    const std::string* reasoning = json_string_at(*chunk, "/choices/0/delta/reasoning_content");
    if (reasoning == nullptr) reasoning = json_string_at(*chunk, "/choices/0/delta/reasoning");
    if (reasoning != nullptr) deltas.push_back(ModelStreamDelta::reasoning(*reasoning));

    if (const auto* content = json_string_at(*chunk, "/choices/0/delta/content")) {
        if (content->size() > kMaxAnswerBytes - answer_.size())
            return invalid(stream_error::kAnswerTooLarge);
        answer_ += *content;
        deltas.push_back(ModelStreamDelta::text(*content));
    }

    if (const auto* calls = json_at(*chunk, "/choices/0/delta/tool_calls");
        calls != nullptr && calls->is_array()) {
        for (const auto& element : *calls) {
            const std::uint64_t index =
                element.is_object() ? json_unsigned(json_at(element, "/index")).value_or(0) : 0;
            if (index > kMaxStreamIndex) return invalid(stream_error::kTooManyToolCalls);
            auto& call = tool_calls_[index];
            if (const auto* id = json_string_at(element, "/id")) call.id += *id;
            if (const auto* name = json_string_at(element, "/function/name")) call.name += *name;
            if (const auto* arguments = json_string_at(element, "/function/arguments"))
                call.arguments += *arguments;
            if (call.id.size() + call.name.size() + call.arguments.size() >
                openai::kMaxToolCallBytes)
                return invalid(stream_error::kToolCallTooLarge);
        }
    }

    if (chunk->is_object()) {
        if (const auto usage = chunk->find("usage"); usage != chunk->end()) {
            update_usage(*usage);
            deltas.push_back(ModelStreamDelta::usage(usage_));
        }
    }
    return deltas;
}

support::Expected<ModelResult, ModelError> ChatSseAccumulator::finish_with_log() && {
    if (!terminal_seen_) return invalid(stream_error::kNoTerminalMarker);
    nlohmann::json body;
    if (log_capture_) {
        body = std::move(log_top_);
        nlohmann::json choices = nlohmann::json::array();
        for (auto& [key, record] : log_choices_) {
            nlohmann::json choice = std::move(record.fields);
            if (!record.tool_calls.empty()) {
                nlohmann::json calls = nlohmann::json::array();
                for (auto& [index, call] : record.tool_calls) calls.push_back(std::move(call));
                record.message["tool_calls"] = std::move(calls);
            }
            choice["message"] = std::move(record.message);
            choices.push_back(std::move(choice));
        }
        body["choices"] = std::move(choices);
    }
    auto finalized = finalize_tool_calls(std::move(tool_calls_));
    if (!finalized) return support::unexpected(std::move(finalized).error());
    if (answer_.empty() && finalized->calls.empty()) return invalid(stream_error::kNoTextOrToolCall);

    ModelResult result;
    result.answer = std::move(answer_);
    result.usage = usage_;
    result.tool_calls = std::move(finalized->calls);
    result.finish_reason = finish_reason_;
    result.malformed_tool_calls = finalized->malformed;
    if (log_capture_) {
        auto metadata = response_log_metadata(usage_, finalized->malformed);
        if (log_truncated_) metadata["logTruncated"] = true;
        result.llm_log_payload = nlohmann::json{{"api", "openai.chat.completions"},
                                                {"assembledFromStream", true},
                                                {"stage", "provider"},
                                                {"body", std::move(body)},
                                                {"_kesto", std::move(metadata)}};
    }
    return result;
}

}  // namespace kesto::models
