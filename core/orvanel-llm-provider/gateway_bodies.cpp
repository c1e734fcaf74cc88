#include "orvanel-llm-provider/gateway_bodies.h"

#include <array>

#include "kesto-models/anthropic.h"
#include "orvanel-llm-provider/gateway_catalog.h"

namespace orvanel {

namespace {

using nlohmann::json;

constexpr std::string_view kCatalogLongContextSuffix = "-1m";

// Moves the top-level caching marker onto the last content block and a single system block, when
// the body has the shape for it; otherwise leaves the body as it is.
void move_cache_marker(json& body) {
    const auto marker = body.find("cache_control");
    if (marker == body.end()) return;
    const auto system = body.find("system");
    const auto messages = body.find("messages");
    if (system == body.end() || !system->is_string()) return;
    if (messages == body.end() || !messages->is_array() || messages->empty()) return;
    json& last = messages->back();
    if (!last.is_object()) return;
    const auto content = last.find("content");
    if (content == last.end() || !content->is_array() || content->empty() ||
        !content->back().is_object()) {
        return;
    }
    const json copy = *marker;
    content->back()["cache_control"] = copy;
    json block = {{"type", "text"}, {"text", std::move(*system)}, {"cache_control", copy}};
    body["system"] = json::array({std::move(block)});
    body.erase("cache_control");
}

bool same_but_separators(std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool separators = (a[i] == '.' || a[i] == '-') && (b[i] == '.' || b[i] == '-');
        if (a[i] != b[i] && !separators) return false;
    }
    return true;
}

}  // namespace

void strip_schema_combinators(json& value) {
    if (value.is_array()) {
        for (json& element : value) strip_schema_combinators(element);
    } else if (value.is_object()) {
        for (const char* name : {"oneOf", "anyOf", "allOf", "not"}) value.erase(name);
        for (auto& [key, member] : value.items()) strip_schema_combinators(member);
    }
}

bool wants_long_context(std::string_view model) {
    return model.size() >= kLongContextMark.size() && model.ends_with(kLongContextMark);
}

json vclaude_request_body(const kesto::models::ModelRequest& request,
                          const kesto::models::ContinuationProjection& projection) {
    json body = kesto::models::anthropic_request_body_with_continuation(request, projection);
    std::string_view model = request.model;
    if (wants_long_context(model)) model.remove_suffix(kLongContextMark.size());
    body["model"] = std::string(model);
    move_cache_marker(body);
    const auto tools = body.find("tools");
    if (tools != body.end() && tools->is_array()) {
        for (json& tool : *tools) {
            if (!tool.is_object()) continue;
            const auto schema = tool.find("input_schema");
            if (schema != tool.end()) strip_schema_combinators(*schema);
        }
    }
    return body;
}

std::string CatalogModel::configured_id(bool responses) const {
    if (responses || !name.ends_with(kLongContextMark)) return id;
    std::string_view base = id;
    if (id.size() < 3) {
        base = id;
    } else if (id.ends_with(kCatalogLongContextSuffix) && name.size() == id.size() + 1 &&
               same_but_separators(std::string_view(id).substr(0, id.size() - 3),
                                   std::string_view(name).substr(0, id.size() - 3))) {
        base.remove_suffix(kCatalogLongContextSuffix.size());
    } else if (id.size() > 3 && id.ends_with(kLongContextMark)) {
        base.remove_suffix(kLongContextMark.size());
    }
    return std::string(base) + std::string(kLongContextMark);
}

}  // namespace orvanel
