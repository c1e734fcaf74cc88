#include "kesto-core/exploration/investigation.h"

#include <utility>

#include "kesto-support/utf8.h"

namespace kesto::core::exploration {

using nlohmann::json;

namespace {

bool has_control_character(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto point = support::decode_utf8_at(text, at);
        if (point.value < 0x20 || (point.value >= 0x7F && point.value <= 0x9F)) return true;
        at += point.length;
    }
    return false;
}

bool relative_workspace_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        const std::string_view segment = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment.empty() || segment == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool is_completed(const json& result) {
    if (!result.is_object()) return false;
    const auto status = result.find("status");
    return status != result.end() && *status == "completed";
}

json envelope_of(const json& result) {
    return json{{"ok", is_completed(result)}, {"value", result}};
}

// The longest prefix of `text` no longer than `length` bytes that ends on a character boundary.
std::size_t character_boundary(std::string_view text, std::size_t length) {
    while (length > 0 && length < text.size() &&
           (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
        --length;
    }
    return length;
}

}  // namespace

support::Expected<DelegateInvestigationArgs, std::string> investigation(const json& arguments) {
    const auto invalid = [] { return support::unexpected(std::string(kInvalidArguments)); };
    auto args = tool_args::from_json<DelegateInvestigationArgs>(arguments);
    if (!args) return invalid();
    if (support::is_blank(args->summary) || has_control_character(args->summary)) return invalid();
    if (support::is_blank(args->question)) return invalid();
    for (const auto& path : args->starting_paths) {
        if (!relative_workspace_path(path)) return invalid();
    }
    return std::move(*args);
}

std::size_t envelope_size(const json& result) {
    return envelope_of(result).dump(-1, ' ', false, json::error_handler_t::replace).size();
}

ToolCallResult executed(const models::AgentToolCall& call, json result) {
    const bool ok = is_completed(result);
    return {call.call_id, call.name, json{{"ok", ok}, {"value", std::move(result)}}};
}

ToolCallResult rejected(const models::AgentToolCall& call, std::string_view reason) {
    return executed(call, json{{"childId", nullptr},
                               {"readLocations", json::array()},
                               {"reason", std::string(reason)},
                               {"stats", json::object()},
                               {"status", "rejected"},
                               {"summary", ""},
                               {"truncation", {{"readLocationsOmitted", 0}, {"summary", false}}}});
}

void bound_result(json& result) {
    if (!result.is_object()) return;
    if (envelope_size(result) <= kResultBound) return;

    auto truncation = [&]() -> json& {
        json& t = result["truncation"];
        if (!t.is_object()) t = json::object();
        return t;
    };

    for (;;) {
        auto locations = result.find("readLocations");
        if (locations == result.end() || !locations->is_array() || locations->empty()) break;
        locations->erase(locations->size() - 1);
        json& t = truncation();
        const auto omitted = t.find("readLocationsOmitted");
        if (omitted != t.end() && omitted->is_number_unsigned()) {
            *omitted = omitted->get<std::uint64_t>() + 1;
        } else if (omitted != t.end() && omitted->is_number_integer() &&
                   omitted->get<std::int64_t>() >= 0) {
            *omitted = static_cast<std::uint64_t>(omitted->get<std::int64_t>()) + 1;
        } else {
            t["readLocationsOmitted"] = 1;
        }
        if (envelope_size(result) <= kResultBound) return;
    }

    truncation()["summary"] = true;
    result["status"] = "incomplete";
    if (!result.contains("reason") || result["reason"].is_null()) result["reason"] = "truncated";

    const auto found = result.find("summary");
    const std::string text =
        found != result.end() && found->is_string() ? found->get<std::string>() : std::string();
    const auto fits = [&](std::size_t length) {
        result["summary"] = text.substr(0, character_boundary(text, length));
        return envelope_size(result) <= kResultBound;
    };
    std::size_t low = 0;
    std::size_t high = text.size();
    while (low < high) {
        const std::size_t trial = low + (high - low + 1) / 2;
        if (fits(trial)) {
            low = trial;
        } else {
            high = trial - 1;
        }
    }
    result["summary"] = text.substr(0, character_boundary(text, low));
}

}  // namespace kesto::core::exploration
