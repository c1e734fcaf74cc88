#pragma once

// Two documents that must be exactly one JSON object of a fixed shape (or its array form), with
// nothing but white space after it: a built-in skill's manifest and the title model's answer.
// Unknown, repeated and missing keys are refused; values are judged by the callers.

#include <string>
#include <string_view>
#include <vector>

#include "kesto-protocol/record_reader.h"

namespace kesto::core {

struct ReferenceManifest {
    std::string id;
    std::string path;
    friend bool operator==(const ReferenceManifest&, const ReferenceManifest&) = default;
};

struct SkillManifest {
    std::string id;
    std::string version;
    std::string description;
    std::string entrypoint;
    std::vector<ReferenceManifest> resources;

    // Errors carry the reader's message with the line and column where reading stopped.
    static protocol::read::ReadResult<SkillManifest> parse(std::string_view bytes);
    friend bool operator==(const SkillManifest&, const SkillManifest&) = default;
};

struct TitleResponse {
    std::string title;

    static protocol::read::ReadResult<TitleResponse> parse(std::string_view bytes);
    friend bool operator==(const TitleResponse&, const TitleResponse&) = default;
};

}  // namespace kesto::core

namespace kesto::protocol::read {

template <>
struct RecordTraits<core::ReferenceManifest> {
    using R = core::ReferenceManifest;
    static constexpr std::string_view name = "ReferenceManifest";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("id", &R::id), field("path", &R::path)};
};
template <>
struct RecordTraits<core::SkillManifest> {
    using R = core::SkillManifest;
    static constexpr std::string_view name = "SkillManifest";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("version", &R::version),
        field("description", &R::description),
        field("entrypoint", &R::entrypoint),
        field("resources", &R::resources),
    };
};
template <>
struct RecordTraits<core::TitleResponse> {
    using R = core::TitleResponse;
    static constexpr std::string_view name = "TitleResponse";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Reject;
    static constexpr auto fields = std::tuple{field("title", &R::title)};
};
extern template struct TextReading<core::SkillManifest>;
extern template struct TextReading<core::TitleResponse>;

}  // namespace kesto::protocol::read
