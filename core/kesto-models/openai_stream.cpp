#include "kesto-models/openai_stream.h"

#include <optional>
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

// The members of a chunk that a line of plain answer or reasoning text needs, read without
// building the document. The scan accepts only a subset of JSON that the full parser accepts as
// well (no \u escapes, integers without fraction or exponent, little nesting); anything else, and
// every chunk with tool calls or usage, is left to the full parser.
class ChatChunkScan {
  public:
    struct Fields {
        std::optional<std::string> finish_reason;
        std::optional<std::string> reasoning_content;
        std::optional<std::string> reasoning;
        std::optional<std::string> content;
        // "usage": null, which repeats the usage snapshot; any other usage needs the document.
        bool null_usage = false;
    };

    static std::optional<Fields> scan(std::string_view text) {
        ChatChunkScan scanner(text);
        Fields fields;
        if (!scanner.top_level(fields)) return std::nullopt;
        return fields;
    }

  private:
    static constexpr int kMaxDepth = 16;

    explicit ChatChunkScan(std::string_view text) : text_(text) {}

    void white_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        white_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        white_space();
        return at_ < text_.size() && text_[at_] == c;
    }

    // After white space, a string; unescaped into `out` when given.
    bool string(std::string* out) {
        if (!take('"')) return false;
        if (out != nullptr) out->clear();
        while (at_ < text_.size()) {
            const std::size_t start = at_;
            while (at_ < text_.size() && text_[at_] != '"' && text_[at_] != '\\' &&
                   static_cast<unsigned char>(text_[at_]) >= 0x20)
                ++at_;
            if (out != nullptr) out->append(text_.substr(start, at_ - start));
            if (at_ >= text_.size()) return false;
            const char c = text_[at_++];
            if (c == '"') return true;
            if (c != '\\' || at_ >= text_.size()) return false;  // a control character
            char unescaped = 0;
            switch (text_[at_++]) {
                case '"':
                    unescaped = '"';
                    break;
                case '\\':
                    unescaped = '\\';
                    break;
                case '/':
                    unescaped = '/';
                    break;
                case 'b':
                    unescaped = '\b';
                    break;
                case 'f':
                    unescaped = '\f';
                    break;
                case 'n':
                    unescaped = '\n';
                    break;
                case 'r':
                    unescaped = '\r';
                    break;
                case 't':
                    unescaped = '\t';
                    break;
                default:
                    return false;  // \u and anything unknown
            }
            if (out != nullptr) out->push_back(unescaped);
        }
        return false;
    }

    bool integer() {
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        const std::size_t digits = at_ - start;
        if (digits == 0 || digits > 18 || (digits > 1 && text_[start] == '0')) return false;
        return at_ >= text_.size() || (text_[at_] != '.' && text_[at_] != 'e' && text_[at_] != 'E');
    }

    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    bool value(int depth) {
        white_space();
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
            case '"':
                return string(nullptr);
            case '{':
                return object(depth + 1, [&](std::string_view) { return value(depth + 1); });
            case '[':
                return array(depth + 1, [&](std::size_t) { return value(depth + 1); });
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return integer();
        }
    }

    // Calls `member(key)` with the scanner at each member's value.
    template <class Member>
    bool object(int depth, Member&& member) {
        if (depth > kMaxDepth || !take('{')) return false;
        if (take('}')) return true;
        std::string key;
        do {
            if (!string(&key) || !take(':') || !member(std::string_view(key))) return false;
        } while (take(','));
        return take('}');
    }

    template <class Element>
    bool array(int depth, Element&& element) {
        if (depth > kMaxDepth || !take('[')) return false;
        if (take(']')) return true;
        std::size_t position = 0;
        do {
            if (!element(position++)) return false;
        } while (take(','));
        return take(']');
    }

    // A string member read into `out`, any other value leaving it empty (as a pointer lookup of
    // a string would find nothing).
    bool string_or_other(std::optional<std::string>& out) {
        out.reset();
        if (!peek('"')) return value(4);
        out.emplace();
        return string(&*out);
    }

    bool delta(Fields& fields) {
        fields.reasoning_content.reset();
        fields.reasoning.reset();
        fields.content.reset();
        if (!peek('{')) return value(3);
        return object(3, [&](std::string_view key) {
            if (key == "reasoning_content") return string_or_other(fields.reasoning_content);
            if (key == "reasoning") return string_or_other(fields.reasoning);
            if (key == "content") return string_or_other(fields.content);
            if (key == "tool_calls") return false;
            return value(3);
        });
    }

    bool first_choice(Fields& fields) {
        if (!peek('{')) return value(2);
        return object(2, [&](std::string_view key) {
            if (key == "finish_reason") return string_or_other(fields.finish_reason);
            if (key == "delta") return delta(fields);
            return value(2);
        });
    }

    bool top_level(Fields& fields) {
        const bool whole = object(1, [&](std::string_view key) {
            if (key == "usage") {
                fields.null_usage = true;
                white_space();
                return literal("null");
            }
            if (key != "choices") return value(1);
            const bool null_usage = fields.null_usage;
            fields = Fields{};
            fields.null_usage = null_usage;
            if (!peek('[')) return false;  // an object here answers pointers by key
            return array(1, [&](std::size_t position) {
                return position == 0 ? first_choice(fields) : value(1);
            });
        });
        white_space();
        return whole && at_ == text_.size();
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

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

support::Expected<void, ModelError> ChatSseAccumulator::apply_text_fields(
    const std::string* finish_reason, std::string* reasoning_content, std::string* reasoning,
    std::string* content, std::vector<ModelStreamDelta>& deltas) {
    if (finish_reason != nullptr) {
        terminal_seen_ = true;
        finish_reason_ = finish_reason_of(*finish_reason);
    }
    if (reasoning_content != nullptr) reasoning = reasoning_content;
    if (reasoning != nullptr) deltas.push_back(ModelStreamDelta::reasoning(std::move(*reasoning)));
    if (content != nullptr) {
        if (content->size() > kMaxAnswerBytes - answer_.size())
            return invalid(stream_error::kAnswerTooLarge);
        answer_ += *content;
        deltas.push_back(ModelStreamDelta::text(std::move(*content)));
    }
    return {};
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
    // Most lines carry only a piece of text: those need no document.
    if (!log_capture_) {
        if (auto fields = ChatChunkScan::scan(**payload)) {
            const auto pointer = [](std::optional<std::string>& text) {
                return text ? &*text : nullptr;
            };
            if (auto applied = apply_text_fields(
                    pointer(fields->finish_reason), pointer(fields->reasoning_content),
                    pointer(fields->reasoning), pointer(fields->content), deltas);
                !applied)
                return support::unexpected(std::move(applied).error());
            // A null usage changes no count.
            if (fields->null_usage) deltas.push_back(ModelStreamDelta::usage(usage_));
            return deltas;
        }
    }
    auto chunk = parse_event_payload(**payload);
    if (!chunk) return support::unexpected(std::move(chunk).error());
    if (log_capture_ && chunk->is_object() && !chunk->empty()) record_for_log(*chunk);

    // The chunk is ours: its texts move into the deltas.
    const auto text_at = [&](std::string_view pointer) {
        return const_cast<std::string*>(json_string_at(*chunk, pointer));
    };
    if (auto applied = apply_text_fields(json_string_at(*chunk, "/choices/0/finish_reason"),
                                         text_at("/choices/0/delta/reasoning_content"),
                                         text_at("/choices/0/delta/reasoning"),
                                         text_at("/choices/0/delta/content"), deltas);
        !applied)
        return support::unexpected(std::move(applied).error());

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
    if (answer_.empty() && finalized->calls.empty())
        return invalid(stream_error::kNoTextOrToolCall);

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
