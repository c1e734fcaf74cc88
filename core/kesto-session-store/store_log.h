#pragma once

// Where the store's log events go. The store is a library below the process's logger, so start-up
// hands the repository a sink; without one, events are dropped.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kesto::store {

enum class StoreLogLevel { Warn, Info };

struct StoreLogField {
    std::string name;
    std::variant<std::string, std::int64_t> value;
};

struct StoreLogEvent {
    StoreLogLevel level = StoreLogLevel::Warn;
    std::string_view target;
    std::string_view message;
    std::vector<StoreLogField> fields;
};

using StoreLogger = std::function<void(const StoreLogEvent&)>;

inline void emit(const StoreLogger& logger, StoreLogEvent event) {
    if (logger) logger(event);
}

}  // namespace kesto::store
