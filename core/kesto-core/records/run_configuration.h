#pragma once

// The JSON values in which the agent core keeps a run's scope, its model and Git comparison, and
// the language-server identifier of semantic tool results. Values keep their keys sorted; absent
// optionals (and a scope's empty member list) are left out. A scope read back ignores unknown keys.

#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/run.h"
#include "kesto-protocol/semantic_results.h"

namespace kesto::core {

nlohmann::json run_scope_to_value(const protocol::RunScope& scope);
nlohmann::json source_range_to_value(const protocol::SourceRange& range);
nlohmann::json git_comparison_to_value(const protocol::GitComparisonDescriptor& comparison);
nlohmann::json model_selection_to_value(const protocol::ModelSelection& model);
nlohmann::json semantic_server_id_to_value(protocol::SemanticServerId server);

protocol::read::ReadResult<protocol::RunScope> run_scope_from_value(nlohmann::json value);
// Element by element; the first failing element fails the list.
protocol::read::ReadResult<std::vector<protocol::RunScope>> run_scopes_from_values(
    std::vector<nlohmann::json> values);
protocol::read::ReadResult<protocol::SourceRange> source_range_from_value(nlohmann::json value);

}  // namespace kesto::core
