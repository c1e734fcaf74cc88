#include "kesto-core/context/opening_request.h"

#include <algorithm>
#include <limits>

#include "kesto-core/context/context_fitting.h"
#include "kesto-core/context/context_planner.h"
#include "kesto-models/content.h"
#include "kesto-protocol/record_reader.h"

namespace kesto::core::context {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kEmptyQueryHead = "User query:\n\n";

std::uint64_t multiply(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > kMax / b ? kMax : a * b;
}

protocol::SourceRange source_range(const ItemRange& range) {
    protocol::SourceRange out;
    out.start = {range.start_line, range.start_character};
    out.end = {range.end_line, range.end_character};
    return out;
}

}  // namespace

std::uint64_t earlier_messages_tokens(std::span<const models::AgentMessage> messages) {
    const std::uint64_t framed = saturating_add(
        saturating_add(token_estimator::estimate_messages(messages), multiply(8, messages.size())),
        16);
    const std::uint64_t scaled = multiply(framed, 112);
    return scaled == kMax ? kMax : scaled / 100 + (scaled % 100 != 0 ? 1 : 0);
}

std::uint64_t opening_context_budget(std::uint64_t window, std::uint64_t max_input_tokens) {
    // The same split of the window as the turn loop's compaction trigger.
    return std::min(context_capacity(window).compaction_trigger, max_input_tokens);
}

ToolContent render_tool_content(const std::vector<ReadSpan>& spans, std::uint64_t left_out,
                                std::uint64_t budget_tokens) {
    std::vector<ContextItem> items;
    items.reserve(spans.size());
    for (const ReadSpan& span : spans) {
        const TextRange& r = span.range;
        items.push_back(ContextItem{
            span.path,
            ItemRange{r.start_line, r.start_character, r.end_line, r.end_character},
            span.text,
            nlohmann::json(),
        });
    }
    const FittingResult fitted =
        fit_run_context(OpeningContext{}, items, std::max<std::uint64_t>(budget_tokens, 1));
    std::vector<models::CodeContextExcerpt> excerpts;
    excerpts.reserve(fitted.items.size());
    for (const ContextItem& item : fitted.items) {
        models::CodeContextExcerpt excerpt;
        excerpt.path = item.path;
        excerpt.content = item.text;
        if (item.range) {
            excerpt.range = source_range(*item.range);
            excerpt.start_line = item.range->start_line;
        }
        excerpts.push_back(std::move(excerpt));
    }
    ToolContent content;
    content.omitted = saturating_add(left_out, fitted.omitted);
    if (excerpts.empty()) return content;
    // The block is the code-context section of a user message; a message with an empty query
    // renders exactly that section after its fixed first lines.
    models::UserMessageContentInput input;
    input.code_contexts = std::move(excerpts);
    content.text = models::agent_user_message_content(input);
    content.text.erase(0, std::min(content.text.size(), kEmptyQueryHead.size()));
    return content;
}

OpeningRequest opening_request(std::string_view system_prompt, const nlohmann::json& tools,
                               std::span<const models::AgentMessage> messages, std::size_t earlier,
                               const CollectedContext& collected,
                               const protocol::RunSettings& settings) {
    OpeningRequest request;
    request.earlier_tokens =
        earlier_messages_tokens(messages.first(std::min(earlier, messages.size())));
    const std::uint64_t budget = opening_context_budget(settings.model.context_window_tokens,
                                                        settings.budget.max_input_tokens);
    request.budget_tokens = budget > request.earlier_tokens ? budget - request.earlier_tokens : 1;
    auto [spans, left_out] = collected.select_read_spans();
    request.collected_context = render_tool_content(spans, left_out, request.budget_tokens);
    request.estimate = token_estimator::O200kEstimator::estimate_request(
        system_prompt, tools, messages, protocol::read::enum_name(settings.model.api_type),
        token_estimator::kMinimumMultiplier);
    return request;
}

}  // namespace kesto::core::context
