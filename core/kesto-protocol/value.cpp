#include "kesto-protocol/value.h"

#include "kesto-protocol/record_reading.h"

namespace kesto::protocol::value {

nlohmann::json deep_copy(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_float: {
            double f = value.get<double>();
            return std::isfinite(f) ? nlohmann::json(f) : nlohmann::json(nullptr);
        }
        case nlohmann::json::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& item : value) out.push_back(deep_copy(item));
            return out;
        }
        case nlohmann::json::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [key, item] : value.items()) out[key] = deep_copy(item);
            return out;
        }
        default: return value;
    }
}

const nlohmann::json* object_get(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const nlohmann::json& index(const nlohmann::json& value, std::string_view key) {
    static const nlohmann::json null_value;
    const nlohmann::json* member = object_get(value, key);
    return member ? *member : null_value;
}

read::ReadResult<std::uint64_t> read_u64(nlohmann::json&& value) {
    return read::from_json_value<std::uint64_t>(std::move(value));
}

read::ReadResult<std::uint64_t> read_usize(nlohmann::json&& value) {
    read::Context ctx{read::Path::Value, read::kNullDialect, "usize"};
    return read::read_node<std::uint64_t>(value, ctx);
}

read::ReadResult<std::uint32_t> read_u32(nlohmann::json&& value) {
    return read::from_json_value<std::uint32_t>(std::move(value));
}

read::ReadResult<bool> read_bool(nlohmann::json&& value) { return read::from_json_value<bool>(std::move(value)); }

read::ReadResult<support::UtcTime> read_timestamp(nlohmann::json&& value) {
    return read::from_json_value<support::UtcTime>(std::move(value));
}

}  // namespace kesto::protocol::value
