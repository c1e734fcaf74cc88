#include "kesto-session-store/tests/support/store_records.h"

#include <gtest/gtest.h>

namespace kesto::store::test_support {

support::UtcTime utc(std::string_view text) {
    auto parsed = support::parse_rfc3339(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : support::UtcTime{};
}

std::string RecordGenerator::text() {
    static constexpr std::string_view pieces[] = {
        "a", "Z", " ", "\"", "\\", "\n", "\t", "\x01", "\x1f", "/", "é", "中", "😀", "\x7f", "m:"};
    std::string out;
    const auto length = below(12);
    for (std::uint64_t i = 0; i < length; ++i) out += pieces[below(std::size(pieces))];
    return out;
}

std::optional<std::string> RecordGenerator::maybe_text() {
    if (chance()) return std::nullopt;
    return text();
}

support::UtcTime RecordGenerator::time() {
    // Seconds up to the year 2100 and a fraction of 0, 3, 6 or 9 digits.
    const auto seconds = static_cast<std::int64_t>(below(4102444800));
    static constexpr std::int64_t units[] = {1000000000, 1000000, 1000, 1};
    const auto unit = units[below(4)];
    const auto nanos = static_cast<std::int64_t>(below(1000000000)) / unit * unit;
    return support::UtcTime{std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)};
}

nlohmann::json RecordGenerator::json_value(int depth) {
    switch (below(depth > 2 ? 5 : 7)) {
        case 0:
            return nullptr;
        case 1:
            return chance();
        case 2:
            return below(1u << 31);
        case 3:
            return -static_cast<std::int64_t>(below(1000)) - 1;
        case 4:
            return text();
        case 5: {
            nlohmann::json items = nlohmann::json::array();
            for (std::uint64_t i = below(3); i > 0; --i) items.push_back(json_value(depth + 1));
            return items;
        }
        default: {
            nlohmann::json object = nlohmann::json::object();
            for (std::uint64_t i = below(3); i > 0; --i) object[text()] = json_value(depth + 1);
            return object;
        }
    }
}

AgentImage RecordGenerator::image() {
    AgentImage image;
    image.attachment_id = text();
    image.media_type = chance() ? "image/png" : "image/jpeg";
    image.width = static_cast<std::uint32_t>(below(8001));
    image.height = static_cast<std::uint32_t>(below(8001));
    image.byte_size = below(10485761);
    image.sha256 = text();
    return image;
}

RuntimeNoticeMetadata RecordGenerator::notice() {
    RuntimeNoticeMetadata notice{text(), text(), text(), text(), std::nullopt};
    if (chance()) {
        RuntimeRecoveryMetadata recovery;
        recovery.resumable = chance();
        recovery.durable = chance();
        recovery.recommended_action = static_cast<RuntimeRecoveryAction>(below(7));
        if (chance()) {
            RuntimeRecoveryProgress progress;
            if (chance()) progress.elapsed_ms = below(UINT64_MAX);
            if (chance()) progress.model_turns = static_cast<std::uint32_t>(below(UINT32_MAX));
            if (chance()) progress.completed_tool_calls = static_cast<std::uint32_t>(below(100));
            recovery.progress = progress;
        }
        notice.recovery = recovery;
    }
    return notice;
}

WorkspaceMutationPreparation RecordGenerator::preparation() {
    WorkspaceMutationPreparation p;
    p.mutation_id = text();
    p.run_id = text();
    p.run_input_id = text();
    p.tool_call_id = text();
    p.operation = static_cast<WorkspaceMutationOperation>(below(3));
    p.path = text();
    p.before_revision = maybe_text();
    p.after_revision = maybe_text();
    if (chance()) p.before_byte_size = below(UINT64_MAX);
    if (chance()) p.after_byte_size = below(UINT64_MAX);
    return p;
}

WorkspaceMutationReceipt RecordGenerator::receipt() {
    return WorkspaceMutationReceipt{preparation(), time(),
                                    static_cast<WorkspaceMutationCommitSource>(below(2))};
}

StoredMessage RecordGenerator::message() {
    StoredMessage m;
    m.id = text();
    m.role = chance() ? "user" : "assistant";
    m.text = text();
    m.created_at = time();
    m.state = text();
    m.response_kind = maybe_text();
    if (chance()) m.runtime_notice = notice();
    m.run_id = maybe_text();
    // A present null is written but reads back absent, so the generator leaves it out.
    if (chance()) {
        m.usage = json_value();
        if (m.usage->is_null()) m.usage.reset();
    }
    for (auto i = below(3); i > 0; --i) m.warnings.push_back(text());
    for (auto i = below(3); i > 0; --i) m.context.push_back(json_value());
    for (auto i = below(3); i > 0; --i) m.images.push_back(image());
    m.workspace_write_enabled = chance();
    for (auto i = below(3); i > 0; --i) m.workspace_mutations.push_back(receipt());
    return m;
}

SessionLineage RecordGenerator::lineage() {
    return SessionLineage{text(), text(), text(), time(),
                          static_cast<std::uint32_t>(below(UINT32_MAX))};
}

StoredSessionSummary RecordGenerator::summary() {
    StoredSessionSummary s;
    s.id = text();
    s.title = text();
    s.created_at = time();
    s.updated_at = time();
    if (chance()) s.pinned_at = time();
    if (chance()) s.archived_at = time();
    s.active_run_id = maybe_text();
    s.state = text();
    if (chance()) s.lineage = lineage();
    return s;
}

}  // namespace kesto::store::test_support
