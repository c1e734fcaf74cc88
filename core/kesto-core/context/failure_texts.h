#pragma once

// How a run failure is reported: a short category, the terminal failure code, and a message safe
// to show the user in the run's answer language. The error's own descriptive text never reaches
// the user.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kesto-core/core_error.h"
#include "kesto-protocol/enumerations.h"

namespace kesto::core::util {

// The returned views refer to texts of static storage.
std::string_view error_category(const CoreError& error) noexcept;
std::string_view terminal_failure_code(const CoreError& error) noexcept;
std::string_view safe_error_message(const CoreError& error,
                                    protocol::ResponseLanguage language) noexcept;

// The detail of a live step: {"status": status, "summary": summary}.
nlohmann::json status(std::string status, std::string summary);

}  // namespace kesto::core::util
