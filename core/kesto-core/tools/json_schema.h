#pragma once

// The agent core's JSON Schema validator: draft 2020-12 semantics for the keywords its tool
// schemas use (type, enum, const, string, number and list bounds, pattern, items, properties,
// additionalProperties, required, allOf, anyOf, oneOf, not). A schema is compiled once; a keyword
// outside that set is refused at compile time rather than silently ignored, so a compiled schema
// checks everything it says. Annotations (title, description, default, format, ...) are ignored.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-support/expected.h"

namespace kesto::core::json_schema {

struct ValidationError {
    std::string instance_location;  // a JSON Pointer into the instance; empty at its root
    std::string message;

    friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

class Validator {
  public:
    // The compiled schema, or a text naming the offending keyword and its place in the schema.
    static support::Expected<Validator, std::string> compile(const nlohmann::json& schema);

    // Every error, in a fixed order: a node's own keywords before its subschemas, object members
    // in ascending key order, list elements by index.
    std::vector<ValidationError> validate(const nlohmann::json& instance) const;
    bool is_valid(const nlohmann::json& instance) const;

    struct Node;

  private:
    explicit Validator(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
    std::shared_ptr<const Node> root_;
};

}  // namespace kesto::core::json_schema
