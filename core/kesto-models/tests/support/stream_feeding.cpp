#include "kesto-models/tests/support/stream_feeding.h"

namespace kesto::models {

void PrintTo(const ModelToolCall& call, std::ostream* out) {
    *out << describe(call);
}
void PrintTo(const ModelResult& result, std::ostream* out) {
    *out << describe(result);
}
void PrintTo(const ModelError& error, std::ostream* out) {
    *out << error.code() << ": " << error.message();
}

}  // namespace kesto::models

namespace kesto::models::testing {

std::string render_delta(const ModelStreamDelta& delta) {
    if (const auto* text = std::get_if<ModelStreamDelta::Text>(&delta.value))
        return "text:" + text->text;
    if (const auto* reasoning = std::get_if<ModelStreamDelta::Reasoning>(&delta.value))
        return "reasoning:" + reasoning->text;
    return "usage:" + std::get<ModelStreamDelta::Usage>(delta.value).usage.serialize().dump();
}

std::vector<std::string> render_deltas(const std::vector<ModelStreamDelta>& deltas) {
    std::vector<std::string> out;
    out.reserve(deltas.size());
    for (const auto& delta : deltas) out.push_back(render_delta(delta));
    return out;
}

}  // namespace kesto::models::testing
