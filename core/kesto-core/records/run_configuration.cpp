#include "kesto-core/records/run_configuration.h"

#include <utility>

#include "kesto-protocol/record_writing.h"

namespace kesto::core {

nlohmann::json run_scope_to_value(const protocol::RunScope& scope) {
    return protocol::write::to_value(scope);
}

nlohmann::json source_range_to_value(const protocol::SourceRange& range) {
    return protocol::write::to_value(range);
}

nlohmann::json git_comparison_to_value(const protocol::GitComparisonDescriptor& comparison) {
    return protocol::write::to_value(comparison);
}

nlohmann::json model_selection_to_value(const protocol::ModelSelection& model) {
    return protocol::write::to_value(model);
}

nlohmann::json semantic_server_id_to_value(protocol::SemanticServerId server) {
    return protocol::write::to_value(server);
}

protocol::read::ReadResult<protocol::RunScope> run_scope_from_value(nlohmann::json value) {
    return protocol::read::from_json_value<protocol::RunScope>(std::move(value));
}

protocol::read::ReadResult<std::vector<protocol::RunScope>> run_scopes_from_values(
    std::vector<nlohmann::json> values) {
    std::vector<protocol::RunScope> scopes;
    scopes.reserve(values.size());
    for (auto& value : values) {
        auto scope = run_scope_from_value(std::move(value));
        if (!scope) return support::unexpected(std::move(scope).error());
        scopes.push_back(std::move(*scope));
    }
    return scopes;
}

protocol::read::ReadResult<protocol::SourceRange> source_range_from_value(nlohmann::json value) {
    return protocol::read::from_json_value<protocol::SourceRange>(std::move(value));
}

}  // namespace kesto::core
