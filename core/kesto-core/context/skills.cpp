#include "kesto-core/context/skills.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>

#include "kesto-core/context/prompt_assets.h"
#include "kesto-core/prompt/skill_labels.h"
#include "kesto-core/tools/evidence.h"
#include "kesto-core/tools/prepare.h"
#include "kesto-core/tools/tool_args.h"
#include "kesto-core/tools/tool_catalog.h"
#include "kesto-support/sha256.h"
#include "kesto-support/utf8.h"

namespace kesto::core::skills {
namespace {

using Failure = support::Unexpected<std::string>;

Failure fail(std::string message) {
    return support::unexpected(std::move(message));
}

std::optional<SkillManifest> parse_manifest(std::string_view text) {
    auto manifest = SkillManifest::parse(text);
    if (!manifest) return std::nullopt;
    return std::move(*manifest);
}

}  // namespace

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 64) {
        return false;
    }
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

support::Expected<std::vector<SkillDefinition>, std::string> build_catalog(
    std::span<const embedded::EmbeddedFile> files,
    const templates::TemplateEnvironment& environment) {
    // Skill folders in listing order: the first path segment below skills/ of a nested file.
    std::vector<std::string> folders;
    bool has_skills_folder = false;
    for (const auto& file : files) {
        if (!file.path.starts_with("skills/")) {
            continue;
        }
        has_skills_folder = true;
        const std::string_view rest = file.path.substr(7);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
            continue;  // a file directly in skills/
        }
        std::string folder = "skills/" + std::string(rest.substr(0, slash));
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(std::move(folder));
        }
    }
    if (!has_skills_folder) {
        return fail("built-in skill directory");
    }
    const auto file_named = [&](const std::string& path) -> const embedded::EmbeddedFile* {
        for (const auto& file : files) {
            if (file.path == path) {
                return &file;
            }
        }
        return nullptr;
    };
    std::vector<SkillDefinition> definitions;
    for (const std::string& folder : folders) {
        if (!support::is_valid_utf8(folder)) {
            return fail("UTF-8 skill path");
        }
        const auto* manifest_file = file_named(folder + "/manifest.json");
        if (manifest_file == nullptr) {
            return fail("skill manifest");
        }
        auto manifest = parse_manifest(manifest_file->contents);
        if (!manifest) {
            return fail("valid built-in skill manifest");
        }
        if (folder != "skills/" + manifest->id) {
            return fail("skill folder must be named after its manifest id: " + folder);
        }
        for (const auto& seen : definitions) {
            if (seen.manifest.id == manifest->id) {
                return fail("duplicate skill ID");
            }
        }
        if (!valid_id(manifest->id)) {
            return fail("skill id must be a valid id: " + manifest->id);
        }
        if (manifest->version.empty() || manifest->description.empty()) {
            return fail("skill version and description must not be empty: " + manifest->id);
        }
        if (manifest->entrypoint != "SKILL.md") {
            return fail("skill entrypoint must be SKILL.md: " + manifest->id);
        }
        auto body = environment.render(folder + "/SKILL.md", nlohmann::json::object());
        if (!body) {
            return fail("valid skill entrypoint template");
        }
        if (support::is_blank(*body) || body->size() > MAXIMUM_SKILL_BYTES) {
            return fail("skill entry text must be non-blank and within " +
                        std::to_string(MAXIMUM_SKILL_BYTES) + " bytes: " + manifest->id);
        }
        SkillDefinition definition{*manifest, std::move(*body), {}};
        for (const ReferenceManifest& reference : manifest->resources) {
            if (!valid_id(reference.id)) {
                return fail("skill reference id must be a valid id: " + reference.id);
            }
            for (const auto& seen : definition.references) {
                if (seen.id == reference.id) {
                    return fail("skill reference id must be unique within its skill: " +
                                reference.id);
                }
            }
            if (reference.path != "references/" + reference.id + ".md") {
                return fail("skill reference path must be references/<id>.md: " + reference.path);
            }
            auto text = environment.render(folder + "/" + reference.path, nlohmann::json::object());
            if (!text) {
                return fail("valid skill reference template");
            }
            if (support::is_blank(*text) || text->size() > MAXIMUM_REFERENCE_BYTES) {
                return fail(manifest->id + " / " + reference.id +
                            " exceeds reference budget: " + std::to_string(text->size()));
            }
            definition.references.push_back({reference.id, reference.path, std::move(*text)});
        }
        definitions.push_back(std::move(definition));
    }
    std::sort(definitions.begin(), definitions.end(),
              [](const SkillDefinition& a, const SkillDefinition& b) {
                  return a.manifest.id < b.manifest.id;
              });
    if (definitions.empty()) {
        return fail("the skill catalog must not be empty");
    }
    return definitions;
}

const std::vector<SkillDefinition>& catalog() {
    static std::once_flag once;
    static std::vector<SkillDefinition>* built = nullptr;
    std::call_once(once, [] {
        auto result = build_catalog(embedded::prompt_assets, prompt_assets::environment());
        if (!result) {
            prompt_assets::fatal(result.error());
        }
        built = new std::vector<SkillDefinition>(std::move(*result));
    });
    return *built;
}

const SkillDefinition* find_skill(std::string_view id) {
    return find_skill(catalog(), id);
}

const SkillDefinition* find_skill(const std::vector<SkillDefinition>& catalog,
                                  std::string_view id) {
    for (const SkillDefinition& skill : catalog) {
        if (skill.manifest.id == id) {
            return &skill;
        }
    }
    return nullptr;
}

const ReferenceDefinition* find_reference(const SkillDefinition& skill, std::string_view id) {
    for (const ReferenceDefinition& reference : skill.references) {
        if (reference.id == id) {
            return &reference;
        }
    }
    return nullptr;
}

nlohmann::json skill_catalog_entries() {
    nlohmann::json entries = nlohmann::json::array();
    for (const SkillDefinition& skill : catalog()) {
        entries.push_back(prompt::skill_catalog_entry(skill));
    }
    return entries;
}

std::uint64_t loaded_skill_bytes(const SkillRunState& state) {
    return loaded_skill_bytes(catalog(), state);
}

ToolCallResult execute_skill_load_tool(const models::AgentToolCall& call, SkillRunState& state) {
    return execute_skill_load_tool(catalog(), call, state);
}

std::uint64_t loaded_skill_bytes(const std::vector<SkillDefinition>& catalog,
                                 const SkillRunState& state) {
    std::uint64_t total = 0;
    for (const std::string& id : state.loaded_skills) {
        if (const SkillDefinition* skill = find_skill(catalog, id)) {
            total = saturating_add(total, skill->body.size());
        }
    }
    for (const auto& [owner, id] : state.loaded_references) {
        const SkillDefinition* skill = find_skill(catalog, owner);
        const ReferenceDefinition* reference = skill ? find_reference(*skill, id) : nullptr;
        if (reference) {
            total = saturating_add(total, reference->body.size());
        }
    }
    return total;
}

ToolCallResult execute_skill_load_tool(const std::vector<SkillDefinition>& catalog,
                                       const models::AgentToolCall& call, SkillRunState& state) {
    if (call.name != "load_skill") {
        return tools::tool_error(call, "unsupportedTool",
                                 "The requested skill tool is not available.");
    }
    auto prepared = tool_args::prepare(tool_ids::kLoadSkill, call.arguments);
    if (!prepared) {
        return tools::tool_error(call, "invalidArguments", prepared.error());
    }
    auto args = tool_args::parse_args<tool_args::LoadSkillArgs>(prepared->arguments);
    if (!args) {
        return tools::tool_error(call, "invalidArguments", args.error());
    }
    const SkillDefinition* skill = find_skill(catalog, args->id);
    if (skill == nullptr) {
        return tools::tool_error(call, "unknownSkill",
                                 "The requested built-in skill is not registered.");
    }
    const auto byte_budget_error = [&] {
        return tools::tool_error(call, "skillBudgetExceeded",
                                 "The run reached its loaded-skill byte budget.");
    };
    nlohmann::json value = nlohmann::json::object();
    value["id"] = args->id;
    bool already_loaded = false;
    std::string instruction;
    if (!args->resource_id) {
        already_loaded = std::find(state.loaded_skills.begin(), state.loaded_skills.end(),
                                   args->id) != state.loaded_skills.end();
        if (!already_loaded) {
            if (saturating_add(loaded_skill_bytes(catalog, state), skill->body.size()) >
                MAXIMUM_RUN_SKILL_BYTES) {
                return byte_budget_error();
            }
            state.loaded_skills.push_back(args->id);
            instruction = prompt_assets::render_runtime_prompt(
                "skill",
                {{"owner", args->id}, {"version", skill->manifest.version}, {"body", skill->body}});
        }
        value["version"] = skill->manifest.version;
        value["digest"] = support::sha256_hex(skill->body);
        value["loadedBytes"] = skill->body.size();
    } else {
        if (std::find(state.loaded_skills.begin(), state.loaded_skills.end(), args->id) ==
            state.loaded_skills.end()) {
            return tools::tool_error(call, "skillNotLoaded",
                                     "Load the owning skill before loading one of its references.");
        }
        const ReferenceDefinition* reference = find_reference(*skill, *args->resource_id);
        if (reference == nullptr) {
            return tools::tool_error(call, "unknownSkillResource",
                                     "The requested reference is not registered for this skill.");
        }
        const std::pair<std::string, std::string> pair{args->id, reference->id};
        already_loaded = std::find(state.loaded_references.begin(), state.loaded_references.end(),
                                   pair) != state.loaded_references.end();
        if (!already_loaded) {
            if (state.loaded_references.size() >= MAXIMUM_RUN_SKILL_REFERENCES) {
                return tools::tool_error(call, "skillBudgetExceeded",
                                         "The run reached its reference-count budget.");
            }
            if (saturating_add(loaded_skill_bytes(catalog, state), reference->body.size()) >
                MAXIMUM_RUN_SKILL_BYTES) {
                return byte_budget_error();
            }
            state.loaded_references.push_back(pair);
            instruction = prompt_assets::render_runtime_prompt(
                "skill-reference",
                {{"owner", args->id}, {"id", reference->id}, {"body", reference->body}});
        }
        value["resourceId"] = reference->id;
        value["digest"] = support::sha256_hex(reference->body);
        value["loadedBytes"] = reference->body.size();
    }
    value["alreadyLoaded"] = already_loaded;
    if (!already_loaded) {
        state.pending_instructions.emplace_back(call.call_id, std::move(instruction));
    }
    return tools::tool_success(call, std::move(value));
}

}  // namespace kesto::core::skills
