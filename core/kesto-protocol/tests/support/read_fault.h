#pragma once

// Reading parameter records from JSON text in tests: the fault a text gives, the record it gives,
// and tables of either compared at once.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-protocol/record_reader.h"
#include "kesto-support/json_reader.h"

namespace kesto::protocol::test_support {

// The reading fault for `json` read as T, or "" when it reads.
template <class T>
std::string read_fault(std::string_view json) {
    auto value = support::parse_json(json);
    if (!value) return "unparsable fixture: " + value.error().display();
    auto record = read::from_json_value<T>(std::move(*value));
    return record ? std::string() : record.error().display();
}

// `json` read as T; a text that does not read fails the test and gives a default record.
template <class T>
T read_ok(std::string_view json) {
    auto value = support::parse_json(json);
    EXPECT_TRUE(value) << json;
    if (!value) return T{};
    auto record = read::from_json_value<T>(std::move(*value));
    EXPECT_TRUE(record) << json << ": " << (record ? "" : record.error().display());
    return record ? std::move(*record) : T{};
}

struct FaultCase {
    std::string json;
    std::string fault;  // "" when it reads
};

template <class T>
void expect_faults(const std::vector<FaultCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(read_fault<T>(c.json), c.fault) << c.json;
}

// The validation message of `json` read as T ("" when valid); reading must succeed.
template <class T>
std::string validation(std::string_view json) {
    auto value = support::parse_json(json);
    if (!value) return "unparsable fixture: " + value.error().display();
    auto record = read::from_json_value<T>(std::move(*value));
    if (!record) return "unreadable fixture: " + record.error().display();
    return std::string(record->validate().text());
}

struct ValidationCase {
    std::string json;
    std::string_view message;  // "" when valid
};

template <class T>
void expect_validations(const std::vector<ValidationCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(validation<T>(c.json), c.message) << c.json;
}

}  // namespace kesto::protocol::test_support
