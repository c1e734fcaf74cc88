#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kesto-support/json_reader.h"

namespace kesto::core::testing {

// JSON text read by the agent core's own parser (which keeps 10.0 a float), or null after a
// failed expectation.
inline nlohmann::json parse(const char* text) {
    auto value = support::parse_json(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : nlohmann::json();
}

}  // namespace kesto::core::testing
