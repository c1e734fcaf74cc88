#include "kesto-core/tools/json_schema.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include <re2/re2.h>

#include "kesto-support/utf8.h"

namespace kesto::core::json_schema {

using nlohmann::json;

namespace {

enum TypeBit : unsigned {
    kNull = 1,
    kBoolean = 2,
    kObject = 4,
    kArray = 8,
    kNumber = 16,
    kString = 32,
    kInteger = 64,
};

constexpr std::pair<std::string_view, unsigned> kTypeNames[] = {
    {"null", kNull},     {"boolean", kBoolean}, {"object", kObject},   {"array", kArray},
    {"number", kNumber}, {"string", kString},   {"integer", kInteger},
};

// Exact for every 64-bit integer and every double on the platforms we build for.
long double number_value(const json& n) {
    if (n.is_number_unsigned()) return static_cast<long double>(n.get<std::uint64_t>());
    if (n.is_number_integer()) return static_cast<long double>(n.get<std::int64_t>());
    return static_cast<long double>(n.get<double>());
}

bool is_integral(const json& n) {
    if (n.is_number_integer()) return true;
    if (!n.is_number_float()) return false;
    double d = n.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
}

std::string type_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::object:
            return "object";
        case json::value_t::array:
            return "array";
        case json::value_t::string:
            return "string";
        default:
            return is_integral(v) ? "integer" : "number";
    }
}

std::string escape_pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out.push_back(c);
    }
    return out;
}

// Long texts are cut in messages: the model needs the kind of fault, not its input back.
std::string brief(const json& v) {
    std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > 64) text = text.substr(0, 61) + "...";
    return text;
}

}  // namespace

struct Validator::Node {
    std::optional<bool> boolean;  // a boolean schema
    unsigned types = 0;           // 0: any type
    std::optional<std::vector<json>> enum_values;
    std::optional<json> const_value;
    std::optional<std::uint64_t> min_length, max_length, min_items, max_items;
    std::optional<json> minimum, maximum, exclusive_minimum, exclusive_maximum;
    std::string pattern_text;
    std::unique_ptr<RE2> pattern;
    std::unique_ptr<Node> items;
    std::map<std::string, Node> properties;
    std::unique_ptr<Node> additional_properties;
    std::vector<std::string> required;
    std::vector<Node> all_of, any_of, one_of;
    std::unique_ptr<Node> not_schema;
};

namespace {

using Node = Validator::Node;

struct Compiler {
    std::string error;

    bool fail(const std::string& where, const std::string& what) {
        if (error.empty()) error = what + " at " + (where.empty() ? std::string("/") : where);
        return false;
    }

    bool count(const json& v, const std::string& where, std::optional<std::uint64_t>& out) {
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
            return fail(where, "expected a non-negative integer");
        out = v.get<std::uint64_t>();
        return true;
    }

    bool list(const json& v, const std::string& where, std::vector<Node>& out) {
        if (!v.is_array() || v.empty()) return fail(where, "expected a non-empty array of schemas");
        for (std::size_t i = 0; i < v.size(); ++i) {
            Node n;
            if (!compile(v[i], where + "/" + std::to_string(i), n)) return false;
            out.push_back(std::move(n));
        }
        return true;
    }

    bool sub(const json& v, const std::string& where, std::unique_ptr<Node>& out) {
        out = std::make_unique<Node>();
        return compile(v, where, *out);
    }

    bool compile(const json& schema, const std::string& where, Node& node) {
        if (schema.is_boolean()) {
            node.boolean = schema.get<bool>();
            return true;
        }
        if (!schema.is_object()) return fail(where, "a schema must be an object or a boolean");
        for (const auto& [key, v] : schema.items()) {
            std::string at = where + "/" + escape_pointer_token(key);
            if (key == "type") {
                auto add = [&](const json& name) {
                    for (const auto& [text, bit] : kTypeNames) {
                        if (name.is_string() && name.get_ref<const std::string&>() == text) {
                            node.types |= bit;
                            return true;
                        }
                    }
                    return fail(at, "unknown type " + brief(name));
                };
                if (v.is_array()) {
                    if (v.empty()) return fail(at, "expected at least one type");
                    for (const auto& t : v)
                        if (!add(t)) return false;
                } else if (!add(v)) {
                    return false;
                }
            } else if (key == "enum") {
                if (!v.is_array()) return fail(at, "expected an array");
                node.enum_values = v.get<std::vector<json>>();
            } else if (key == "const") {
                node.const_value = v;
            } else if (key == "minLength") {
                if (!count(v, at, node.min_length)) return false;
            } else if (key == "maxLength") {
                if (!count(v, at, node.max_length)) return false;
            } else if (key == "minItems") {
                if (!count(v, at, node.min_items)) return false;
            } else if (key == "maxItems") {
                if (!count(v, at, node.max_items)) return false;
            } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" ||
                       key == "exclusiveMaximum") {
                if (!v.is_number()) return fail(at, "expected a number");
                (key == "minimum"            ? node.minimum
                 : key == "maximum"          ? node.maximum
                 : key == "exclusiveMinimum" ? node.exclusive_minimum
                                             : node.exclusive_maximum) = v;
            } else if (key == "pattern") {
                if (!v.is_string()) return fail(at, "expected a string");
                node.pattern_text = v.get<std::string>();
                RE2::Options options;
                options.set_log_errors(false);
                node.pattern = std::make_unique<RE2>(node.pattern_text, options);
                if (!node.pattern->ok())
                    return fail(at, "invalid pattern: " + node.pattern->error());
            } else if (key == "items") {
                if (!sub(v, at, node.items)) return false;
            } else if (key == "properties") {
                if (!v.is_object()) return fail(at, "expected an object");
                for (const auto& [name, s] : v.items()) {
                    if (!compile(s, at + "/" + escape_pointer_token(name), node.properties[name]))
                        return false;
                }
            } else if (key == "additionalProperties") {
                if (!sub(v, at, node.additional_properties)) return false;
            } else if (key == "required") {
                if (!v.is_array()) return fail(at, "expected an array of strings");
                for (const auto& name : v) {
                    if (!name.is_string()) return fail(at, "expected an array of strings");
                    node.required.push_back(name.get<std::string>());
                }
            } else if (key == "allOf") {
                if (!list(v, at, node.all_of)) return false;
            } else if (key == "anyOf") {
                if (!list(v, at, node.any_of)) return false;
            } else if (key == "oneOf") {
                if (!list(v, at, node.one_of)) return false;
            } else if (key == "not") {
                if (!sub(v, at, node.not_schema)) return false;
            } else if (key == "$schema" || key == "title" || key == "description" ||
                       key == "default" || key == "format" || key == "examples" ||
                       key == "$comment" || key == "deprecated" || key == "readOnly" ||
                       key == "writeOnly") {
                // Annotations assert nothing.
            } else {
                return fail(at, "unsupported keyword \"" + key + "\"");
            }
        }
        return true;
    }
};

bool has_type(unsigned types, const json& v) {
    if (types == 0) return true;
    switch (v.type()) {
        case json::value_t::null:
            return types & kNull;
        case json::value_t::boolean:
            return types & kBoolean;
        case json::value_t::object:
            return types & kObject;
        case json::value_t::array:
            return types & kArray;
        case json::value_t::string:
            return types & kString;
        default:
            return (types & kNumber) || ((types & kInteger) && is_integral(v));
    }
}

std::string type_list(unsigned types) {
    std::string out;
    for (const auto& [text, bit] : kTypeNames) {
        if (!(types & bit)) continue;
        if (!out.empty()) out += " or ";
        out += text;
    }
    return out;
}

std::string plural(std::uint64_t n, std::string_view one) {
    return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
}

class Walk {
  public:
    explicit Walk(std::vector<ValidationError>* errors) : errors_(errors) {}

    // True when the value is valid; errors are collected only when asked for.
    bool check(const Node& node, const json& v, const std::string& at) {
        if (node.boolean) {
            if (*node.boolean) return true;
            return report(at, "no value is allowed here");
        }
        if (!has_type(node.types, v))
            return report(at, "expected " + type_list(node.types) + ", found " + type_name(v));
        bool ok = true;
        if (node.enum_values) {
            bool found = false;
            for (const auto& e : *node.enum_values) found = found || e == v;
            if (!found) {
                std::string names;
                for (const auto& e : *node.enum_values) {
                    if (!names.empty()) names += ", ";
                    names += brief(e);
                }
                ok = report(at, brief(v) + " is not one of " + names) && ok;
            }
        }
        if (node.const_value && *node.const_value != v)
            ok = report(at, "expected " + brief(*node.const_value)) && ok;
        if (v.is_string()) ok = check_string(node, v.get_ref<const std::string&>(), at) && ok;
        if (v.is_number()) ok = check_number(node, v, at) && ok;
        if (v.is_array()) ok = check_array(node, v, at) && ok;
        if (v.is_object()) ok = check_object(node, v, at) && ok;
        for (const auto& s : node.all_of) ok = check(s, v, at) && ok;
        if (!node.any_of.empty()) {
            bool any = false;
            for (const auto& s : node.any_of) any = any || quiet(s, v, at);
            if (!any) ok = report(at, "the value matches none of the \"anyOf\" alternatives") && ok;
        }
        if (!node.one_of.empty()) {
            std::size_t matched = 0;
            for (const auto& s : node.one_of) matched += quiet(s, v, at) ? 1 : 0;
            if (matched != 1) {
                ok = report(at,
                            "the value must match exactly one of the \"oneOf\" alternatives, "
                            "it matches " +
                                std::to_string(matched)) &&
                     ok;
            }
        }
        if (node.not_schema && quiet(*node.not_schema, v, at))
            ok = report(at, "the value must not match the \"not\" schema") && ok;
        return ok;
    }

  private:
    bool quiet(const Node& node, const json& v, const std::string& at) {
        Walk inner(nullptr);
        return inner.check(node, v, at);
    }

    bool report(const std::string& at, std::string message) {
        if (errors_) errors_->push_back({at, std::move(message)});
        return false;
    }

    bool check_string(const Node& node, const std::string& s, const std::string& at) {
        bool ok = true;
        if (node.min_length || node.max_length) {
            std::uint64_t n = support::count_code_points(s);
            if (node.min_length && n < *node.min_length)
                ok = report(at, "expected at least " + plural(*node.min_length, "character") +
                                    ", found " + std::to_string(n)) &&
                     ok;
            if (node.max_length && n > *node.max_length)
                ok = report(at, "expected at most " + plural(*node.max_length, "character") +
                                    ", found " + std::to_string(n)) &&
                     ok;
        }
        if (node.pattern && !RE2::PartialMatch(s, *node.pattern))
            ok = report(at, "the text does not match the pattern " + node.pattern_text) && ok;
        return ok;
    }

    bool check_number(const Node& node, const json& v, const std::string& at) {
        bool ok = true;
        long double x = number_value(v);
        if (node.minimum && x < number_value(*node.minimum))
            ok = report(at, brief(v) + " is less than the minimum " + brief(*node.minimum)) && ok;
        if (node.maximum && x > number_value(*node.maximum))
            ok =
                report(at, brief(v) + " is greater than the maximum " + brief(*node.maximum)) && ok;
        if (node.exclusive_minimum && x <= number_value(*node.exclusive_minimum))
            ok = report(at, brief(v) + " is not greater than " + brief(*node.exclusive_minimum)) &&
                 ok;
        if (node.exclusive_maximum && x >= number_value(*node.exclusive_maximum))
            ok = report(at, brief(v) + " is not less than " + brief(*node.exclusive_maximum)) && ok;
        return ok;
    }

    bool check_array(const Node& node, const json& v, const std::string& at) {
        bool ok = true;
        if (node.min_items && v.size() < *node.min_items)
            ok = report(at, "expected at least " + plural(*node.min_items, "item") + ", found " +
                                std::to_string(v.size())) &&
                 ok;
        if (node.max_items && v.size() > *node.max_items)
            ok = report(at, "expected at most " + plural(*node.max_items, "item") + ", found " +
                                std::to_string(v.size())) &&
                 ok;
        if (node.items) {
            for (std::size_t i = 0; i < v.size(); ++i)
                ok = check(*node.items, v[i], at + "/" + std::to_string(i)) && ok;
        }
        return ok;
    }

    bool check_object(const Node& node, const json& v, const std::string& at) {
        bool ok = true;
        for (const auto& name : node.required) {
            if (!v.contains(name))
                ok = report(at, "missing required property \"" + name + "\"") && ok;
        }
        for (const auto& [key, member] : v.items()) {
            std::string member_at = at + "/" + escape_pointer_token(key);
            auto p = node.properties.find(key);
            if (p != node.properties.end()) {
                ok = check(p->second, member, member_at) && ok;
            } else if (node.additional_properties) {
                const Node& extra = *node.additional_properties;
                if (extra.boolean == false)
                    ok = report(member_at, "property \"" + key + "\" is not allowed") && ok;
                else
                    ok = check(extra, member, member_at) && ok;
            }
        }
        return ok;
    }

    std::vector<ValidationError>* errors_;
};

}  // namespace

support::Expected<Validator, std::string> Validator::compile(const json& schema) {
    auto root = std::make_shared<Node>();
    Compiler compiler;
    if (!compiler.compile(schema, "", *root)) return support::unexpected(compiler.error);
    return Validator(std::move(root));
}

std::vector<ValidationError> Validator::validate(const json& instance) const {
    std::vector<ValidationError> errors;
    Walk(&errors).check(*root_, instance, "");
    return errors;
}

bool Validator::is_valid(const json& instance) const {
    return Walk(nullptr).check(*root_, instance, "");
}

}  // namespace kesto::core::json_schema
