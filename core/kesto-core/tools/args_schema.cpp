#include "kesto-core/tools/args_schema.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "kesto-core/context/skills.h"
#include "kesto-core/tools/tool_args.h"

namespace kesto::core::tool_args {

using nlohmann::json;
namespace read = protocol::read;

namespace {

template <class M>
struct is_vector : std::false_type {};
template <class M>
struct is_vector<std::vector<M>> : std::true_type {};

// An optional value's schema: its inner schema with null allowed.
json nullable(json inner) {
    if (inner.is_boolean()) return inner.get<bool>() ? inner : json{{"type", "null"}};
    for (const char* key : {"if", "allOf", "anyOf", "oneOf", "$ref"}) {
        if (!inner.contains(key)) continue;
        if (inner.size() == 1 && inner.contains("anyOf")) {
            for (const auto& alt : inner["anyOf"])
                if (alt.is_object() && alt.value("type", json()) == "null") return inner;
        }
        return json{{"anyOf", json::array({std::move(inner), json{{"type", "null"}}})}};
    }
    if (auto t = inner.find("type"); t != inner.end()) {
        if (t->is_string() && *t != "null") {
            *t = json::array({*t, "null"});
        } else if (t->is_array()) {
            bool has_null = false;
            for (const auto& name : *t) has_null = has_null || name == "null";
            if (!has_null) t->push_back("null");
        }
    }
    if (auto c = inner.find("const"); c != inner.end()) {
        if (c->is_null()) {
            inner.erase(c);
        } else {
            json values = json::array({*c, nullptr});
            inner.erase("const");
            inner["enum"] = std::move(values);
        }
    } else if (auto e = inner.find("enum"); e != inner.end() && e->is_array()) {
        bool has_null = false;
        for (const auto& value : *e) has_null = has_null || value.is_null();
        if (!has_null) e->push_back(nullptr);
    }
    return inner;
}

bool has_type(const json& schema, std::string_view name) {
    auto t = schema.find("type");
    if (t == schema.end()) return false;
    if (t->is_string()) return t->get_ref<const std::string&>() == name;
    if (t->is_array()) {
        for (const auto& n : *t)
            if (n.is_string() && n.get_ref<const std::string&>() == name) return true;
    }
    return false;
}

void apply_bounds(json& schema, const Bounds& b) {
    auto set = [&](const char* key, std::int64_t value) {
        if (value >= 0) schema[key] = static_cast<std::uint64_t>(value);
    };
    if (has_type(schema, "string")) {
        set("minLength", b.min_length);
        set("maxLength", b.max_length);
        if (!b.pattern.empty()) schema["pattern"] = std::string(b.pattern);
    }
    if (has_type(schema, "array")) {
        set("minItems", b.min_length);
        set("maxItems", b.max_length);
    }
    if (has_type(schema, "integer") || has_type(schema, "number")) {
        set("minimum", b.minimum);
        set("maximum", b.maximum);
    }
}

template <class T>
json record_schema();

template <class M>
json type_schema() {
    if constexpr (std::is_same_v<M, std::string>) {
        return {{"type", "string"}};
    } else if constexpr (std::is_same_v<M, bool>) {
        return {{"type", "boolean"}};
    } else if constexpr (std::is_same_v<M, std::uint32_t>) {
        return {{"format", "uint32"}, {"minimum", 0}, {"type", "integer"}};
    } else if constexpr (read::is_optional<M>::value) {
        return nullable(type_schema<typename M::value_type>());
    } else if constexpr (is_vector<M>::value) {
        return {{"items", type_schema<typename M::value_type>()}, {"type", "array"}};
    } else if constexpr (read::EnumType<M>) {
        json names = json::array();
        for (std::string_view name : read::EnumTraits<M>::names) names.push_back(std::string(name));
        return {{"enum", std::move(names)}, {"type", "string"}};
    } else {
        return record_schema<M>();
    }
}

template <class T>
json record_schema() {
    using Traits = read::RecordTraits<T>;
    json schema = {{"additionalProperties", false}, {"type", "object"}};
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    using M = std::remove_cvref_t<decltype(f.access(std::declval<T&>()))>;
                    json field = f.schema != nullptr ? f.schema() : type_schema<M>();
                    if (!f.description.empty()) field["description"] = std::string(f.description);
                    apply_bounds(field, f.bounds);
                    if (auto items = field.find("items"); items != field.end())
                        apply_bounds(*items, f.element);
                    if (f.presence == read::Presence::Defaulted) field["default"] = json::array();
                    schema["properties"][std::string(f.key)] = std::move(field);
                    if (f.presence == read::Presence::Required)
                        schema["required"].push_back(std::string(f.key));
                }(),
                ...);
        },
        Traits::fields);
    if constexpr (Traits::pairs_line_and_character) {
        auto requiring = [](json names) { return json{{"required", std::move(names)}}; };
        json neither = {{"not",
                         {{"anyOf", json::array({requiring(json::array({"line"})),
                                                 requiring(json::array({"character"}))})}}}};
        schema["oneOf"] = json::array({requiring(json::array({"line", "character"})), neither});
    }
    return schema;
}

template <class T>
json root_schema() {
    json schema = record_schema<T>();
    if (!schema.contains("title")) schema["title"] = read::RecordTraits<T>::name;
    return schema;
}

using Generator = json (*)();
constexpr std::array<Generator, kToolCount> kGenerators = {
    &root_schema<DelegateInvestigationArgs>,
    &root_schema<UpdatePlanArgs>,
    &root_schema<LoadSkillArgs>,
    &root_schema<WorkspaceListArgs>,
    &root_schema<WorkspaceFileSearchArgs>,
    &root_schema<WorkspaceReadContextArgs>,
    &root_schema<WorkspaceReadArgs>,
    &root_schema<WorkspaceSearchArgs>,
    &root_schema<WorkspaceSymbolsArgs>,
    &root_schema<SymbolLocationsArgs>,
    &root_schema<CallHierarchyArgs>,
    &root_schema<WorkspaceOutlineArgs>,
    &root_schema<WorkspaceStatArgs>,
    &root_schema<DateArgs>,
    &root_schema<WorkspaceGitArgs>,
    &root_schema<GitComparisonOverviewArgs>,
    &root_schema<GitComparisonDiffArgs>,
    nullptr,
    &root_schema<ReplaceTextArgs>,
    &root_schema<CreateFileArgs>,
    &root_schema<DeleteFileArgs>,
};

bool is_non_negative_integer(const json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

}  // namespace

json skill_id_schema() {
    json ids = json::array();
    for (const skills::SkillDefinition& skill : skills::catalog()) {
        ids.push_back(skill.manifest.id);
    }
    return {{"enum", std::move(ids)}, {"type", "string"}};
}

json args_schema(ToolId id) {
    Generator generate = id < kToolCount ? kGenerators[id] : nullptr;
    return generate != nullptr ? generate() : json::object();
}

const json& parameters_schema(ToolId id) {
    static std::array<std::once_flag, kToolCount> once;
    static std::array<json, kToolCount> slots;
    std::call_once(once.at(id), [id] {
        if (id == tool_ids::kSubmitContextCheckpoint) {
            slots[id] = tool_catalog::checkpoint_parameters_schema();
        } else {
            json schema = args_schema(id);
            tool_catalog::strip_schema_metadata(schema);
            slots[id] = std::move(schema);
        }
    });
    return slots[id];
}

const json_schema::Validator& argument_validator(ToolId id) {
    static std::array<std::once_flag, kToolCount> once;
    static std::array<std::optional<json_schema::Validator>, kToolCount> slots;
    std::call_once(once.at(id), [id] {
        auto compiled = json_schema::Validator::compile(parameters_schema(id));
        if (!compiled) {
            std::fprintf(stderr, "%s schema must compile: %s\n",
                         std::string(tool_catalog::tool_name(id)).c_str(),
                         compiled.error().c_str());
            std::abort();
        }
        slots[id].emplace(std::move(*compiled));
    });
    return *slots[id];
}

void clamp_to_schema_maximum(const json& schema, json& value, std::string_view path,
                             std::vector<json>& adjustments) {
    if (!schema.is_object()) return;
    if (value.is_number()) {
        auto type = schema.find("type");
        auto maximum = schema.find("maximum");
        if (type == schema.end() || *type != "integer" || maximum == schema.end()) return;
        if (!is_non_negative_integer(*maximum) || !is_non_negative_integer(value)) return;
        std::uint64_t requested = value.get<std::uint64_t>();
        std::uint64_t applied = maximum->get<std::uint64_t>();
        if (requested <= applied) return;
        value = applied;
        std::string_view parameter = path;
        while (!parameter.empty() && parameter.front() == '/') parameter.remove_prefix(1);
        adjustments.push_back(
            {{"applied", applied}, {"parameter", parameter}, {"requested", requested}});
    } else if (value.is_array()) {
        auto items = schema.find("items");
        if (items == schema.end()) return;
        for (std::size_t i = 0; i < value.size(); ++i) {
            clamp_to_schema_maximum(*items, value[i], std::string(path) + "/" + std::to_string(i),
                                    adjustments);
        }
    } else if (value.is_object()) {
        auto properties = schema.find("properties");
        if (properties == schema.end() || !properties->is_object()) return;
        for (auto& [key, member] : value.items()) {
            auto property = properties->find(key);
            if (property == properties->end()) continue;
            clamp_to_schema_maximum(*property, member, std::string(path) + "/" + key, adjustments);
        }
    }
}

}  // namespace kesto::core::tool_args
