#include "kesto-core/tools/canonical.h"

#include <string_view>

#include "kesto-core/tools/evidence.h"
#include "kesto-support/utf8.h"

namespace kesto::core {

using nlohmann::json;

namespace {

constexpr std::string_view kComparisonOverview = "workspace_git_comparison_overview";
constexpr std::string_view kComparisonDiff = "workspace_git_comparison_diff";

// The JSON string form of `text`, escaped as the compact JSON writer escapes it. Bytes that are
// not UTF-8 pass unchanged: the text is a key, never sent anywhere.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain, at - plain));
        plain = at + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
                break;
        }
    }
    out.append(text.substr(plain));
    out.push_back('"');
}

// The object's members except `skipped` (compared only when given).
void append_object(std::string& out, const json& object, const std::string_view* skipped) {
    out.push_back('{');
    bool first = true;
    // The object's map keeps its keys in ascending byte order.
    for (const auto& [key, value] : object.items()) {
        if (skipped != nullptr && key == *skipped) continue;
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        canonical::append_canonical_value_text(out, value);
    }
    out.push_back('}');
}

const json* member(const json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

bool is_integer_zero(const json& value) {
    return (value.is_number_integer() || value.is_number_unsigned()) &&
           value.get<std::int64_t>() == 0;
}

std::string intent_of(std::string_view name, const json& arguments) {
    std::string out(name);
    out.push_back(':');
    canonical::append_canonical_value_text(out, arguments);
    return out;
}

// Whether every item of a successful workspace_read is a read the evidence accepts.
bool all_items_read(const models::AgentToolCall& call, const json& envelope) {
    const json* value = member(envelope, "value");
    const json* items = value == nullptr ? nullptr : member(*value, "items");
    if (items == nullptr || !items->is_array() || items->empty()) return false;
    return read_observation::successful_reads(call.name, envelope).size() == items->size();
}

}  // namespace

void canonical::append_canonical_value_text(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                append_canonical_value_text(out, element);
            }
            out.push_back(']');
            return;
        }
        case json::value_t::object:
            append_object(out, value, nullptr);
            return;
        case json::value_t::string:
            append_json_string(out, value.get_ref<const std::string&>());
            return;
        default:
            out.append(value.dump());
            return;
    }
}

std::string canonical::canonical_value_text(const json& value) {
    std::string out;
    append_canonical_value_text(out, value);
    return out;
}

std::string canonical::canonical_tool_intent(const models::AgentToolCall& call) {
    if (!call.arguments.is_object() ||
        (call.name != kComparisonOverview && call.name != kComparisonDiff)) {
        return intent_of(call.name, call.arguments);
    }
    json arguments = call.arguments;
    if (call.name == kComparisonOverview) {
        arguments.erase("path");
    } else {
        const json* operation = member(arguments, "operation");
        if (operation != nullptr && operation->is_string() && *operation == "diff")
            arguments.erase("operation");
        const json* path = member(arguments, "path");
        if (path != nullptr && path->is_string()) {
            const auto trimmed =
                support::trim_unicode_white_space(path->get_ref<const std::string&>());
            if (trimmed.empty() || trimmed == ".") arguments.erase("path");
        }
    }
    return intent_of(call.name, arguments);
}

std::string prompt::tool_result_digest(const models::AgentToolCall& call, const json& envelope) {
    static constexpr std::string_view kMeta = "meta";
    const json* ok = member(envelope, "ok");
    if (ok != nullptr && ok->is_boolean() && !ok->get<bool>()) {
        const json* error = member(envelope, "error");
        const json* code = error == nullptr ? nullptr : member(*error, "code");
        const bool comparison = call.name == kComparisonOverview || call.name == kComparisonDiff;
        std::string out = comparison && code != nullptr && *code == "invalidArguments"
                              ? call.name
                              : canonical::canonical_tool_intent(call);
        out.append("=>error:");
        if (error == nullptr) {
            out.append("null");
        } else {
            canonical::append_canonical_value_text(out, *error);
        }
        return out;
    }

    std::string out;
    if (call.name == "workspace_read_context" &&
        read_observation::successful_reads(call.name, envelope).size() == 1) {
        out = call.name;
    } else if (call.name == "workspace_read" && all_items_read(call, envelope)) {
        out = call.name;
    } else if (call.name == "workspace_git" && ok != nullptr && *ok == true) {
        const json* value = member(envelope, "value");
        const json* exit_code = value == nullptr ? nullptr : member(*value, "exitCode");
        const json* stdout_text = value == nullptr ? nullptr : member(*value, "stdout");
        if (exit_code != nullptr && is_integer_zero(*exit_code) && stdout_text != nullptr &&
            stdout_text->is_string()) {
            json arguments = call.arguments;
            if (arguments.is_object()) arguments.erase("maxBytes");
            out = intent_of(call.name, arguments);
        }
    }
    if (out.empty()) out = canonical::canonical_tool_intent(call);
    out.append("=>");
    if (envelope.is_object()) {
        append_object(out, envelope, &kMeta);
    } else {
        canonical::append_canonical_value_text(out, envelope);
    }
    return out;
}

}  // namespace kesto::core
