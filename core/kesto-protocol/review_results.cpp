#include "kesto-protocol/review_results.h"

#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/value.h"

namespace kesto::protocol {

nlohmann::json to_json_value(const ReviewLocation& location) {
    nlohmann::json object = nlohmann::json::object();
    object["path"] = location.path;
    object["startLine"] = value::or_null(location.start_line);
    object["endLine"] = value::or_null(location.end_line);
    return object;
}

nlohmann::json ReviewFinding::to_json_value() const {
    nlohmann::json location_values = nlohmann::json::array();
    for (const ReviewLocation& location : locations) {
        location_values.push_back(protocol::to_json_value(location));
    }
    nlohmann::json context_values = nlohmann::json::array();
    for (const nlohmann::json::object_t& item : context) context_values.push_back(item);

    nlohmann::json object = nlohmann::json::object();
    object["id"] = id;
    object["responseId"] = response_id;
    object["runId"] = run_id;
    object["title"] = title;
    object["excerpt"] = excerpt;
    object["locations"] = std::move(location_values);
    object["context"] = std::move(context_values);
    object["disposition"] = std::string(read::enum_name(disposition));
    object["reason"] = reason;
    object["revision"] = revision;
    object["active"] = active;
    return object;
}

nlohmann::json ReviewPage::to_json_value() const {
    nlohmann::json finding_values = nlohmann::json::array();
    for (const ReviewFinding& finding : findings) finding_values.push_back(finding.to_json_value());

    nlohmann::json object = nlohmann::json::object();
    object["findings"] = std::move(finding_values);
    object["total"] = total;
    object["nextOffset"] = value::or_null(next_offset);
    return object;
}

}  // namespace kesto::protocol
