// A log sink that keeps every event, for tests that check what sessions log.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-language-service/log.h"

namespace kesto::lsp::testing {

class RecordingLog {
  public:
    LogSink sink() {
        return [this](const LogEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        };
    }
    std::vector<LogEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The events with this message.
    std::vector<LogEvent> with_message(std::string_view message) const {
        std::vector<LogEvent> out;
        for (auto& e : events()) {
            if (e.message == message) out.push_back(e);
        }
        return out;
    }
    // Everything logged, as one text, to look for what must never be there.
    std::string all_text() const {
        std::string out;
        for (const auto& e : events()) {
            out += e.message + '\n';
            for (const auto& f : e.fields) {
                out += f.name + '=';
                if (const auto* s = std::get_if<std::string>(&f.value)) out += *s;
                out += '\n';
            }
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<LogEvent> events_;
};

}  // namespace kesto::lsp::testing
