// The structured log events of language-server sessions. The library does not own the log: its
// owner (the agent shell, or a test) hands in a sink, which receives each event whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kesto::lsp {

enum class LogLevel { Warn, Info, Debug };

struct LogField {
    std::string name;
    std::variant<std::string, std::uint64_t, bool> value;
};

struct LogEvent {
    LogLevel level = LogLevel::Debug;
    std::string target;  // the module that logs
    std::string message;
    std::vector<LogField> fields;  // "category" first, "languageService"

    // The value of a field, or nothing.
    const LogField* field(std::string_view name) const {
        for (const auto& f : fields) {
            if (f.name == name) return &f;
        }
        return nullptr;
    }
};

using LogSink = std::function<void(const LogEvent&)>;

// Builds the event with its category and hands it to the sink, when there is one.
inline void log_event(const LogSink& sink, LogLevel level, std::string_view target,
                      std::string_view message, std::vector<LogField> fields = {}) {
    if (!sink) return;
    LogEvent event{level, std::string(target), std::string(message), {}};
    event.fields.reserve(fields.size() + 1);
    event.fields.push_back({"category", std::string("languageService")});
    for (auto& f : fields) event.fields.push_back(std::move(f));
    sink(event);
}

inline constexpr std::string_view kSessionLogTarget = "kesto_language_service::session";

}  // namespace kesto::lsp
