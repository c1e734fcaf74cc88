#include "kesto-core/exploration/subagent_progress.h"

#include <limits>
#include <utility>

#include "kesto-support/utf8.h"

namespace kesto::core {

namespace {

constexpr std::string_view kDefaultTitle = "Subagent";

bool is_control(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::uint64_t whole_ms(support::Clock::Duration d) {
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string ChildProgress::title(const nlohmann::json& arguments) {
    std::string_view summary;
    if (arguments.is_object()) {
        const auto found = arguments.find("summary");
        if (found != arguments.end() && found->is_string()) {
            summary = found->get_ref<const std::string&>();
        }
    }
    summary = support::trim_unicode_white_space(summary);
    std::string title;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < summary.size() && characters < kTitleLimit; ++characters) {
        const auto point = support::decode_utf8_at(summary, at);
        if (is_control(point.value) || support::is_unicode_white_space(point.value)) {
            title.push_back(' ');
        } else if (point.value == 0xFFFD) {
            title.append("\xEF\xBF\xBD");  // a malformed byte is not copied through
        } else {
            title.append(summary.substr(at, point.length));
        }
        at += point.length;
    }
    if (support::is_blank(title)) return std::string(kDefaultTitle);
    return title;
}

ChildProgress::ChildProgress(std::shared_ptr<RunEventContext> events, std::string id,
                             const nlohmann::json& arguments)
    : ChildProgress(std::move(events), std::move(id), arguments, Clocks{}) {}

ChildProgress::ChildProgress(std::shared_ptr<RunEventContext> events, std::string id,
                             const nlohmann::json& arguments, Clocks clocks)
    : events_(std::move(events)), id_(std::move(id)), clocks_(std::move(clocks)) {
    record_.id = id_;
    record_.question = title(arguments);
    record_.state = ChildProgressState::queued;
    record_.lastActivityAt = now_text();
    started_ = clocks_.monotonic->now();
}

std::string ChildProgress::now_text() const {
    return support::format_rfc3339_utc(clocks_.utc());
}

contract::KAPSubagentProgress ChildProgress::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

nlohmann::json ChildProgress::serialize() const {
    return record().to_json();
}

void ChildProgress::start() {
    {
        std::lock_guard lock(mutex_);
        started_ = clocks_.monotonic->now();
        record_.startedAt = now_text();
        record_.lastActivityAt = *record_.startedAt;
        record_.state = ChildProgressState::running;
    }
    report(true, false);
}

bool ChildProgress::set_phase(ChildProgressPhase phase) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = record_.phase != phase;
        record_.phase = phase;
    }
    report(changed, false);
    return changed;
}

void ChildProgress::finish(const nlohmann::json& result) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        record_.reason.reset();
        const nlohmann::json* status = nullptr;
        if (result.is_object()) {
            const auto reason = result.find("reason");
            if (reason != result.end() && reason->is_string()) {
                record_.reason = reason->get<std::string>();
            }
            const auto found = result.find("status");
            if (found != result.end()) status = &*found;
        }
        if (record_.reason == "cancelled") {
            record_.state = ChildProgressState::cancelled;
        } else if (status != nullptr && *status == "completed") {
            record_.state = ChildProgressState::completed;
        } else if (status != nullptr && *status == "incomplete") {
            record_.state = ChildProgressState::incomplete;
        } else {
            record_.state = ChildProgressState::failed;
        }
        record_.phase.reset();
        record_.lastActivityAt = now_text();
    }
    report(true, true);
}

void ChildProgress::report(bool force, bool final_report) {
    nlohmann::json::object_t payload;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        const auto now = clocks_.monotonic->now();
        if (!force && last_emission_ &&
            (now < *last_emission_ || now - *last_emission_ < events::kSubagentProgressInterval)) {
            return;
        }
        record_.elapsedMs = now < started_ ? 0 : whole_ms(now - started_);
        last_emission_ = now;
        if (final_report) finished_ = true;
        payload["subagent"] = record_.to_json();
    }
    if (events_) events::send_run_event(*events_, "subagentProgress", std::move(payload));
}

namespace events {

void emit_subagent_progress(ChildProgress& progress, bool force) {
    progress.report(force, false);
}

void record_subagent_activity(ChildProgress& progress, std::uint64_t tool_calls,
                              std::uint32_t model_turns) {
    {
        std::lock_guard lock(progress.mutex_);
        progress.record_.modelTurns = model_turns;
        progress.record_.toolCalls =
            std::min<std::uint64_t>(tool_calls, std::numeric_limits<std::uint32_t>::max());
        progress.record_.lastActivityAt = progress.now_text();
    }
    progress.report(false, false);
}

}  // namespace events

}  // namespace kesto::core
