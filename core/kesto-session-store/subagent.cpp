#include "kesto-session-store/subagent.h"

#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/identity.h"

namespace kesto::protocol::read {
template struct Reading<store::SubagentStart>;
template struct Reading<store::SubagentEventV1>;
template struct TextReading<store::SubagentEventV1>;
}  // namespace kesto::protocol::read

namespace kesto::store {

nlohmann::json SubagentStart::to_value() const {
    return protocol::write::to_value(*this);
}

StoreResult<std::string> SubagentEventV1::serialize() const {
    std::string line;
    line.reserve(128);
    protocol::write::append_direct(line, *this);
    line.push_back('\n');
    if (line.size() > kMaxEventBytes)
        return support::unexpected(SessionStoreError::of(SessionStoreError::Kind::EventTooLarge));
    return line;
}

StoreResult<std::filesystem::path> subagent_log_path(
    const std::filesystem::path& subagents_directory, std::string_view child_id) {
    if (auto valid = is_durable_identifier(child_id); !valid)
        return support::unexpected(std::move(valid).error());
    return subagents_directory / (std::string(child_id) + ".jsonl");
}

}  // namespace kesto::store
