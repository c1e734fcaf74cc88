#pragma once

// The built-in prompt templates: every .md file under system-prompts/ or skills/ of the embedded
// asset folder, registered once per process under its full path. A broken asset or a render that
// fails is a defect of the program, so each failure stops the process with a fixed message.

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-core/context/embedded_files.h"
#include "kesto-core/context/template_engine.h"
#include "kesto-support/expected.h"

namespace kesto::core::prompt_assets {

// Writes the message to standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

// The environment of `files`, or the fixed message of the first broken asset.
support::Expected<templates::TemplateEnvironment, std::string> build_environment(
    std::span<const embedded::EmbeddedFile> files);

// The process-wide environment of the embedded assets, created on first use.
const templates::TemplateEnvironment& environment();

// Renders template `name`; any failure stops the process with `failure_message`.
std::string render(std::string_view name, const nlohmann::json& context,
                   std::string_view failure_message);

// Renders "system-prompts/runtime/<kind>.md".
std::string render_runtime_prompt(std::string_view kind, const nlohmann::json& context);

// The run-date context at `run_start` in the process's local time zone:
// {local_date: "YYYY-MM-DD", weekday: "Monday", utc_offset: "+05:30"}.
nlohmann::json run_date_context(std::time_t run_start);

// The main-run-status context: `status` is the compact JSON of the main run's state.
nlohmann::json main_run_status_context(std::uint64_t completed_tool_calls, std::uint64_t elapsed_ms,
                                       std::string_view main_run_id, std::uint64_t model_turns,
                                       std::string question);

}  // namespace kesto::core::prompt_assets
