#include "kesto-core/context/prompt_assets.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "kesto-support/utf8.h"

namespace kesto::core::prompt_assets {
namespace {

bool is_template_path(std::string_view path) {
    return path.ends_with(".md") &&
           (path.starts_with("system-prompts/") || path.starts_with("skills/"));
}

}  // namespace

void fatal(std::string_view message) {
    std::fprintf(stderr, "kesto-agent: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

support::Expected<templates::TemplateEnvironment, std::string> build_environment(
    std::span<const embedded::EmbeddedFile> files) {
    templates::TemplateEnvironment environment;
    for (const embedded::EmbeddedFile& file : files) {
        if (!support::is_valid_utf8(file.path)) {
            return support::unexpected(std::string("UTF-8 asset path"));
        }
        if (!is_template_path(file.path)) {
            continue;
        }
        if (!support::is_valid_utf8(file.contents)) {
            return support::unexpected(std::string("UTF-8 prompt asset"));
        }
        if (!environment.add(std::string(file.path), file.contents)) {
            return support::unexpected(std::string("valid built-in prompt template"));
        }
    }
    return environment;
}

const templates::TemplateEnvironment& environment() {
    static std::once_flag once;
    static std::optional<templates::TemplateEnvironment> built;
    std::call_once(once, [] {
        auto result = build_environment(embedded::prompt_assets);
        if (!result) {
            fatal(result.error());
        }
        built.emplace(std::move(*result));
    });
    return *built;
}

std::string render(std::string_view name, const nlohmann::json& context,
                   std::string_view failure_message) {
    auto text = environment().render(name, context);
    if (!text) {
        fatal(std::string(failure_message) + " (" + text.error().template_name + ": " +
              text.error().message + ")");
    }
    return std::move(*text);
}

std::string render_runtime_prompt(std::string_view kind, const nlohmann::json& context) {
    return render("system-prompts/runtime/" + std::string(kind) + ".md", context,
                  "built-in runtime prompt must render");
}

nlohmann::json run_date_context(std::time_t run_start) {
    static constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                "Thursday", "Friday", "Saturday"};
    std::tm local{};
    localtime_r(&run_start, &local);
    char date[48];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                  (magnitude % 3600) / 60);
    nlohmann::json context = nlohmann::json::object();
    context["local_date"] = date;
    context["weekday"] = kWeekdays[local.tm_wday];
    context["utc_offset"] = zone;
    return context;
}

nlohmann::json main_run_status_context(std::uint64_t completed_tool_calls, std::uint64_t elapsed_ms,
                                       std::string_view main_run_id, std::uint64_t model_turns,
                                       std::string question) {
    nlohmann::json status = nlohmann::json::object();
    status["completedToolCalls"] = completed_tool_calls;
    status["elapsedMs"] = elapsed_ms;
    status["mainRunId"] = std::string(main_run_id);
    status["modelTurns"] = model_turns;
    status["state"] = "running";
    nlohmann::json context = nlohmann::json::object();
    context["status"] = status.dump();
    context["question"] = std::move(question);
    return context;
}

}  // namespace kesto::core::prompt_assets
