#include "kesto-core/context/workspace_records.h"

#include "kesto-workspace/mutation.h"

namespace kesto::core::tools {

std::string_view entry_kind_text(EntryKind kind) noexcept {
    switch (kind) {
        case EntryKind::Directory:
            return "directory";
        case EntryKind::Symlink:
            return "symlink";
        default:
            return "file";
    }
}

nlohmann::json to_value(OutputLimitReason reason) {
    switch (reason) {
        case OutputLimitReason::OutputBytes:
            return "outputBytes";
        case OutputLimitReason::WallTime:
            return "wallTime";
        default:
            return "matches";
    }
}

nlohmann::json to_value(const std::optional<OutputLimitReason>& reason) {
    return reason ? to_value(*reason) : nlohmann::json(nullptr);
}

nlohmann::json ReadItemResult::serialize() const {
    return {{"path", path},
            {"kind", entry_kind_text(kind)},
            {"size", size},
            {"source", read_source_text(source)},
            {"revision", revision ? nlohmann::json(*revision) : nlohmann::json(nullptr)}};
}

nlohmann::json ListEntry::serialize() const {
    return {{"path", path}, {"name", name}, {"kind", entry_kind_text(kind)}, {"size", size}};
}

nlohmann::json ListResult::serialize() const {
    nlohmann::json listed = nlohmann::json::array();
    for (const ListEntry& entry : entries) {
        listed.push_back(entry.serialize());
    }
    return {{"entries", std::move(listed)},
            {"entriesScanned", entries_scanned},
            {"truncated", truncated},
            {"limitReason", to_value(limit_reason)}};
}

std::string content_revision(std::string_view bytes) {
    return workspace::content_revision(bytes);
}

}  // namespace kesto::core::tools
