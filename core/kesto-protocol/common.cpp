#include "kesto-protocol/common.h"

#include "kesto-protocol/record_reading.h"

namespace kesto::protocol {

nlohmann::json Position::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["line"] = line;
    object["character"] = character;
    return object;
}

nlohmann::json SourceRange::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["start"] = start.to_json_value();
    object["end"] = end.to_json_value();
    return object;
}

nlohmann::json Revision::to_json_value() const {
    nlohmann::json object = nlohmann::json::object();
    object["kind"] = kind;
    object["value"] = value;
    return object;
}

ValidationMessage IdParams::validate() const noexcept {
    return validate_workspace_id(workspace_id);
}

ValidationMessage validate_workspace_id(std::string_view workspace_id) noexcept {
    if (!is_valid_durable_identifier(workspace_id)) {
        return ValidationMessage::invalid(kInvalidWorkspaceIdMessage);
    }
    return ValidationMessage::valid();
}

ValidationMessage validate_workspace_relative_path(std::string_view path) noexcept {
    // A NUL would cut the path short wherever it reaches a system call.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
        return ValidationMessage::invalid(kInvalidWorkspaceRelativePathMessage);
    }
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return ValidationMessage::invalid(kInvalidWorkspaceRelativePathMessage);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return ValidationMessage::valid();
}

}  // namespace kesto::protocol

// The reading of the records that common.h declares, compiled here once.
namespace kesto::protocol::read {
template struct Reading<Position>;
template struct Reading<SourceRange>;
template struct Reading<Revision>;
template struct Reading<ClientInfo>;
template struct Reading<InitializeParams>;
template struct Reading<CancelRequestParams>;
template struct Reading<IdParams>;
}  // namespace kesto::protocol::read
