#pragma once

// Test helpers for the store's records: reading from text with the position left out, and random
// records of each kind from one seeded generator.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "kesto-protocol/record_reader.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/mutation.h"
#include "kesto-session-store/stored_message.h"
#include "kesto-support/json_reader.h"
#include "kesto-support/rfc3339.h"

namespace kesto::store::test_support {

// The fault `json` gives read from text as T ("" when it reads), without its position.
template <class T>
std::string text_fault(std::string_view json,
                       protocol::read::Dialect dialect = protocol::read::kNullDialect) {
    auto record = protocol::read::from_json_text<T>(json, dialect);
    return record ? std::string() : record.error().message;
}

support::UtcTime utc(std::string_view text);

// The value form of a record.
template <class T>
nlohmann::json value(const T& record) {
    return protocol::write::to_value(record);
}

// Random records whose every optional part is present or absent by chance. Texts mix ASCII,
// escapes and multi-byte characters.
class RecordGenerator {
  public:
    explicit RecordGenerator(std::uint32_t seed) : random_(seed) {}

    std::string text();
    std::optional<std::string> maybe_text();
    support::UtcTime time();
    nlohmann::json json_value(int depth = 0);
    AgentImage image();
    RuntimeNoticeMetadata notice();
    WorkspaceMutationPreparation preparation();
    WorkspaceMutationReceipt receipt();
    StoredMessage message();
    SessionLineage lineage();
    StoredSessionSummary summary();

    bool chance() { return std::uniform_int_distribution<int>(0, 1)(random_) == 1; }
    std::uint64_t below(std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_);
    }
    std::mt19937& engine() { return random_; }

  private:
    std::mt19937 random_;
};

}  // namespace kesto::store::test_support
