#include "Agent/StoredForm.h"

#include "Documents/JSONValue.h"

namespace kesto::stored {

using nlohmann::json;
using support::unexpected;

namespace {
StoredFormError error(const char* key, const char* what) {
    return {std::string("\"") + key + "\" " + what};
}
}  // namespace

Stored<const json*> member(const json& object, const char* key) {
    if (!object.is_object()) return unexpected(StoredFormError{"expected an object"});
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return unexpected(error(key, "is missing"));
    return &*found;
}

Stored<std::string> text(const json& object, const char* key) {
    auto found = member(object, key);
    if (!found) return unexpected(found.error());
    if (!(*found)->is_string()) return unexpected(error(key, "is not a string"));
    return (*found)->get<std::string>();
}

Stored<std::int64_t> integer(const json& object, const char* key) {
    auto found = member(object, key);
    if (!found) return unexpected(found.error());
    const auto value = jsonInt64(**found);
    if (!value) return unexpected(error(key, "is not an integer"));
    return *value;
}

Stored<std::optional<std::string>> optionalText(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return unexpected(error(key, "is not a string"));
    return std::optional<std::string>(found->get<std::string>());
}

Stored<std::optional<std::int64_t>> optionalInteger(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::int64_t>();
    const auto value = jsonInt64(*found);
    if (!value) return unexpected(error(key, "is not an integer"));
    return std::optional<std::int64_t>(*value);
}

Stored<bool> boolean(const json& object, const char* key) {
    auto found = member(object, key);
    if (!found) return unexpected(found.error());
    if (!(*found)->is_boolean()) return unexpected(error(key, "is not a Boolean"));
    return (*found)->get<bool>();
}

Stored<std::optional<std::uint64_t>> optionalCount(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::uint64_t>();
    const auto value = jsonUInt64(*found);
    if (!value) return unexpected(error(key, "is not a count"));
    return std::optional<std::uint64_t>(*value);
}

Stored<std::size_t> oneOf(const json& object, const char* key,
                          std::initializer_list<const char*> names) {
    auto value = text(object, key);
    if (!value) return unexpected(value.error());
    std::size_t index = 0;
    for (const char* name : names) {
        if (*value == name) return index;
        ++index;
    }
    return unexpected(error(key, "has an unknown value"));
}

}  // namespace kesto::stored
