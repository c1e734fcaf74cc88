#include "kesto-models/openai_responses_stream.h"

#include <utility>

#include "kesto-models/content.h"

namespace kesto::models {

namespace {

support::Unexpected<ModelError> invalid(std::string_view detail) {
    return support::unexpected(ModelError::invalid_stream(detail));
}

support::Expected<std::uint64_t, ModelError> output_index(const nlohmann::json& event) {
    const auto index = json_unsigned(json_at(event, "/output_index"));
    if (!index) return std::uint64_t{0};
    if (*index > kMaxStreamIndex) return invalid(stream_error::kTooManyOutputItems);
    return *index;
}

bool within_limit(const PartialResponsesToolCall& call) {
    return call.call_id.size() + call.name.size() + call.arguments.size() <=
           kMaxResponsesToolCallBytes;
}

}  // namespace

support::Expected<FinalizedToolCall, ModelError> PartialResponsesToolCall::finalize(
    std::uint64_t) && {
    if (!tool_call_bounds_hold(call_id, name, false)) return invalid(stream_error::kToolCallBounds);
    auto [parsed, malformed] = parse_tool_arguments(arguments);
    FinalizedToolCall out;
    out.call = {std::move(call_id), std::move(name), std::move(parsed)};
    out.malformed = malformed;
    return out;
}

support::Expected<void, ModelError> ResponsesSseAccumulator::fold_output_item(
    std::uint64_t index, const nlohmann::json& item) {
    const std::string* type = json_string_at(item, "/type");
    if (type == nullptr || *type != "function_call") return {};
    if (index > kMaxStreamIndex) return invalid(stream_error::kTooManyToolCalls);
    auto& call = tool_calls_[index];
    if (const auto* id = json_string_at(item, "/call_id")) call.call_id = *id;
    if (const auto* name = json_string_at(item, "/name")) call.name = *name;
    if (const auto* arguments = json_string_at(item, "/arguments");
        arguments && !arguments->empty())
        call.arguments = *arguments;
    if (!within_limit(call)) return invalid(stream_error::kToolCallTooLarge);
    return {};
}

support::Expected<void, ModelError> ResponsesSseAccumulator::process_terminal_response(
    const nlohmann::json& response, std::vector<ModelStreamDelta>& deltas) {
    if (!response.is_object()) return {};
    if (const auto* output = json_at(response, "/output");
        output != nullptr && output->is_array()) {
        std::uint64_t position = 0;
        for (const auto& element : *output) {
            if (auto folded = fold_output_item(position++, element); !folded) return folded;
        }
        std::string terminal_text = responses_output_text(*output);
        if (!terminal_text.empty()) {
            if (answer_.empty()) {
                answer_ = std::move(terminal_text);
            } else if (answer_ != terminal_text) {
                return invalid(stream_error::kTerminalTextMismatch);
            }
        }
    }
    if (const auto* usage = json_at(response, "/usage")) {
        const auto input = json_unsigned(json_at(*usage, "/input_tokens"));
        const auto cached = json_unsigned(json_at(*usage, "/input_tokens_details/cached_tokens"));
        ModelUsage next;
        next.input_tokens = input;
        next.output_tokens = json_unsigned(json_at(*usage, "/output_tokens"));
        if (input && cached && *cached <= *input) {
            next.cache_hit_input_tokens = *cached;
            next.cache_miss_input_tokens = *input - *cached;
            next.billing = BillingUsage{*input - *cached, *cached, 0, false};
        }
        usage_ = next;
        deltas.push_back(ModelStreamDelta::usage(std::move(next)));
    }
    return {};
}

LineResult ResponsesSseAccumulator::process_line_events(std::string_view line) {
    auto payload = event_line_payload(line);
    if (!payload) return support::unexpected(std::move(payload).error());
    std::vector<ModelStreamDelta> deltas;
    if (!*payload || **payload == "[DONE]") return deltas;
    auto event = parse_event_payload(**payload);
    if (!event) return support::unexpected(std::move(event).error());
    const std::string* type_text = json_string_at(*event, "/type");
    if (type_text == nullptr) return deltas;
    const std::string_view type = *type_text;

    if (type == "error" || type == "response.failed") {
        return invalid(stream_error::kFailedResponse);
    } else if (type == "response.output_text.delta") {
        if (const auto* delta = json_string_at(*event, "/delta")) {
            if (delta->size() > kMaxAnswerBytes - answer_.size())
                return invalid(stream_error::kAnswerTooLarge);
            answer_ += *delta;
            deltas.push_back(ModelStreamDelta::text(*delta));
        }
    } else if (type == "response.reasoning_summary_text.delta") {
        if (const auto* delta = json_string_at(*event, "/delta"))
            deltas.push_back(ModelStreamDelta::reasoning(*delta));
    } else if (type == "response.output_item.added" || type == "response.output_item.done") {
        auto index = output_index(*event);
        if (!index) return support::unexpected(std::move(index).error());
        if (const auto* item = json_at(*event, "/item")) {
            if (auto folded = fold_output_item(*index, *item); !folded)
                return support::unexpected(std::move(folded).error());
        }
    } else if (type == "response.function_call_arguments.delta") {
        auto index = output_index(*event);
        if (!index) return support::unexpected(std::move(index).error());
        auto& call = tool_calls_[*index];
        if (const auto* delta = json_string_at(*event, "/delta")) {
            call.arguments += *delta;
            if (!within_limit(call)) return invalid(stream_error::kToolCallTooLarge);
        }
    } else if (type == "response.completed" || type == "response.incomplete") {
        auto* response = json_at(*event, "/response");
        if (response == nullptr) return invalid(stream_error::kTerminalWithoutResponse);
        if (auto processed = process_terminal_response(*response, deltas); !processed)
            return support::unexpected(std::move(processed).error());
        terminal_type_ = std::string(type);
        terminal_response_ = std::move(*response);
    }
    return deltas;
}

support::Expected<ResponsesSseAccumulator::Finished, ModelError>
ResponsesSseAccumulator::finish_with_log(bool include_log_payload) && {
    if (!terminal_response_) return invalid(stream_error::kNoTerminalResponse);
    auto finalized = finalize_tool_calls(std::move(tool_calls_));
    if (!finalized) return support::unexpected(std::move(finalized).error());
    if (answer_.empty() && finalized->calls.empty())
        return invalid(stream_error::kNoTextOrToolCall);

    Finished out;
    const nlohmann::json& response = *terminal_response_;
    if (!finalized->calls.empty()) {
        out.result.finish_reason = FinishReason::ToolCalls;
        if (finalized->malformed == 0) {
            std::vector<nlohmann::json> items;
            const auto* output = json_at(response, "/output");
            if (output != nullptr && output->is_array()) {
                for (const auto& element : *output) {
                    const std::string* type = json_string_at(element, "/type");
                    if (type != nullptr &&
                        (*type == "message" || *type == "reasoning" || *type == "function_call"))
                        items.push_back(element);
                }
            }
            std::vector<const nlohmann::json*> calls;
            for (const auto& item : items) {
                if (*json_string_at(item, "/type") != "function_call") continue;
                if (json_string_at(item, "/call_id") == nullptr)
                    return invalid(stream_error::kInvalidContinuationCall);
                calls.push_back(&item);
            }
            if (calls.size() != finalized->calls.size())
                return invalid(stream_error::kContinuationMismatch);
            for (std::size_t i = 0; i < calls.size(); ++i) {
                const auto& expected = finalized->calls[i];
                const std::string* name = json_string_at(*calls[i], "/name");
                const std::string* arguments = json_string_at(*calls[i], "/arguments");
                if (*json_string_at(*calls[i], "/call_id") != expected.call_id || name == nullptr ||
                    *name != expected.tool_name || arguments == nullptr)
                    return invalid(stream_error::kContinuationMismatch);
                // The calls are well formed, so arguments that do not parse (null) never match.
                if (!json_values_equal(parse_tool_arguments(*arguments).first, expected.arguments))
                    return invalid(stream_error::kContinuationMismatch);
            }
            std::uint64_t bytes = 0;
            for (const auto& item : items)
                bytes += item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
            if (bytes > kMaxContinuationItemBytes)
                return support::unexpected(ModelError::context_window_exceeded(std::nullopt));
            out.continuation_items = std::move(items);
        }
    } else {
        const std::string* status = json_string_at(response, "/status");
        const bool incomplete = *terminal_type_ == "response.incomplete" ||
                                (status != nullptr && *status == "incomplete");
        if (!incomplete) {
            out.result.finish_reason = FinishReason::Stop;
        } else {
            const std::string* reason = json_string_at(response, "/incomplete_details/reason");
            out.result.finish_reason =
                reason != nullptr && *reason == "max_output_tokens" ? FinishReason::Length
                : reason != nullptr && *reason == "content_filter"  ? FinishReason::ContentFilter
                                                                    : FinishReason::Interrupted;
        }
    }
    out.result.usage = usage_;
    out.result.answer = std::move(answer_);
    out.result.malformed_tool_calls = finalized->malformed;
    out.result.tool_calls = std::move(finalized->calls);
    if (include_log_payload) {
        out.result.llm_log_payload = nlohmann::json{
            {"api", "openai.responses"},
            {"assembledFromStream", true},
            {"stage", "provider"},
            {"body", std::move(*terminal_response_)},
            {"_kesto", response_log_metadata(usage_, out.result.malformed_tool_calls)}};
    }
    return out;
}

}  // namespace kesto::models
