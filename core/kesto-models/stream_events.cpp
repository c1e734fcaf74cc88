#include "kesto-models/stream_events.h"

#include <bit>
#include <charconv>
#include <limits>

#include "kesto-support/json_reader.h"
#include "kesto-support/utf8.h"

namespace kesto::models {

support::Expected<std::optional<std::string_view>, ModelError> event_line_payload(
    std::string_view line) {
    if (!support::is_valid_utf8(line))
        return support::unexpected(ModelError::invalid_stream(stream_error::kNotUtf8));
    line = support::trim_unicode_white_space(line);
    if (!line.starts_with("data:")) return std::optional<std::string_view>();
    return std::optional<std::string_view>(support::trim_unicode_white_space(line.substr(5)));
}

support::Expected<nlohmann::json, ModelError> parse_event_payload(std::string_view payload) {
    auto parsed = support::parse_json(payload);
    if (!parsed) return support::unexpected(ModelError::invalid_stream(stream_error::kInvalidJson));
    return std::move(*parsed);
}

const nlohmann::json* json_at(const nlohmann::json& root, std::string_view pointer) noexcept {
    const nlohmann::json* at = &root;
    while (!pointer.empty()) {
        pointer.remove_prefix(1);  // the "/"
        const auto end = pointer.find('/');
        const std::string_view token = pointer.substr(0, end);
        pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
        if (at->is_object()) {
            const auto& members = at->get_ref<const nlohmann::json::object_t&>();
            const auto found = members.find(token);
            if (found == members.end()) return nullptr;
            at = &found->second;
        } else if (at->is_array()) {
            std::size_t position = 0;
            const auto [rest, ec] =
                std::from_chars(token.data(), token.data() + token.size(), position);
            const auto& items = at->get_ref<const nlohmann::json::array_t&>();
            if (ec != std::errc() || rest != token.data() + token.size() ||
                position >= items.size())
                return nullptr;
            at = &items[position];
        } else {
            return nullptr;
        }
    }
    return at;
}

const std::string* json_string_at(const nlohmann::json& root, std::string_view pointer) noexcept {
    const nlohmann::json* value = json_at(root, pointer);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> json_unsigned(const nlohmann::json* value) noexcept {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto signed_value = value->get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    }
    return std::nullopt;
}

namespace {

// Two integers, either of which may be held signed or unsigned.
bool same_integer(const nlohmann::json& a, const nlohmann::json& b) noexcept {
    const bool a_negative = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
    const bool b_negative = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
    if (a_negative != b_negative) return false;
    if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

// Arrays and objects member by member, in order; everything else through `leaf`.
template <class Leaf>
bool same_structure(const nlohmann::json& a, const nlohmann::json& b, Leaf leaf) noexcept {
    if (a.is_array() && b.is_array()) {
        const auto& x = a.get_ref<const nlohmann::json::array_t&>();
        const auto& y = b.get_ref<const nlohmann::json::array_t&>();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!same_structure(x[i], y[i], leaf)) return false;
        return true;
    }
    if (a.is_object() && b.is_object()) {
        const auto& x = a.get_ref<const nlohmann::json::object_t&>();
        const auto& y = b.get_ref<const nlohmann::json::object_t&>();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !same_structure(i->second, j->second, leaf)) return false;
        return true;
    }
    return leaf(a, b);
}

}  // namespace

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) noexcept {
    return same_structure(a, b, [](const nlohmann::json& x, const nlohmann::json& y) {
        if (x.is_number_integer() && y.is_number_integer()) return same_integer(x, y);
        if (x.is_number_float() && y.is_number_float()) return x.get<double>() == y.get<double>();
        if (x.is_number() || y.is_number() || x.type() != y.type()) return false;
        return x == y;
    });
}

bool same_json_text(const nlohmann::json& a, const nlohmann::json& b) noexcept {
    return same_structure(a, b, [](const nlohmann::json& x, const nlohmann::json& y) {
        // An integer held signed or unsigned is written alike; 1 and 1.0, or 0.0 and -0.0, not.
        if (x.type() != y.type()) {
            return x.is_number_integer() && y.is_number_integer() && same_integer(x, y);
        }
        if (x.is_number_float()) {
            return std::bit_cast<std::uint64_t>(x.get<double>()) ==
                   std::bit_cast<std::uint64_t>(y.get<double>());
        }
        return x == y;
    });
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t estimated_json_size(const nlohmann::json& value) noexcept {
    std::uint64_t size = 0;
    if (value.is_string()) return value.get_ref<const std::string&>().size();
    if (value.is_array()) {
        for (const auto& item : value.get_ref<const nlohmann::json::array_t&>())
            size = saturating_add(size, saturating_add(32, estimated_json_size(item)));
    } else if (value.is_object()) {
        for (const auto& [key, item] : value.get_ref<const nlohmann::json::object_t&>())
            size =
                saturating_add(size, saturating_add(key.size() + 128, estimated_json_size(item)));
    }
    return size;
}

bool tool_call_bounds_hold(std::string_view id, std::string_view name, bool empty_id_allowed) {
    if (id.size() > 1'024) return false;
    if (id.empty() ? !empty_id_allowed : support::is_blank(id)) return false;
    return name.size() <= 256 && !support::is_blank(name);
}

std::pair<nlohmann::json, bool> parse_tool_arguments(std::string_view text) {
    auto parsed = support::parse_json(text);
    if (!parsed) return {nullptr, true};
    const bool malformed = !parsed->is_object();
    return {std::move(*parsed), malformed};
}

nlohmann::json response_log_metadata(const ModelUsage& usage, std::uint64_t malformed_tool_calls) {
    const auto or_null = [](const std::optional<std::uint64_t>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    return {{"malformedToolCalls", malformed_tool_calls},
            {"cacheHitInputTokens", or_null(usage.cache_hit_input_tokens)},
            {"cacheMissInputTokens", or_null(usage.cache_miss_input_tokens)}};
}

}  // namespace kesto::models
