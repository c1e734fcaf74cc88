#pragma once

// The structured log events of a run's work. The core does not own the log: its owner (the agent
// shell, or a test) hands in a sink, which receives each event whole.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kesto::core {

enum class LogLevel { Warn, Info, Error };

struct LogField {
    std::string name;
    std::variant<std::string, std::uint64_t, bool> value;
};

struct LogEvent {
    LogLevel level = LogLevel::Info;
    std::string target;
    std::string message;
    std::vector<LogField> fields;

    const LogField* field(std::string_view name) const {
        for (const auto& f : fields) {
            if (f.name == name) return &f;
        }
        return nullptr;
    }
};

using LogSink = std::function<void(const LogEvent&)>;

}  // namespace kesto::core
