#include "Agent/AnswerPreferences.h"

#include "DesignSystem/Localization.h"

namespace kesto {

const std::array<AnswerChoice, 3>& AnswerDimension<AnswerEvidenceDepth>::choices() {
    static const std::array<AnswerChoice, 3> choices{{
        {"quick", "Focused", "Follow the main path and decisive conditions."},
        {"balanced", "Standard", "Follow important boundaries and uncertainty as needed."},
        {"deep", "Deep", "Check related consumers, variants, failures and counterevidence."},
    }};
    return choices;
}

const std::array<AnswerChoice, 3>& AnswerDimension<AnswerVerbosity>::choices() {
    static const std::array<AnswerChoice, 3> choices{{
        {"concise", "Concise", "Keep the conclusion, key mechanism and necessary evidence."},
        {"balanced", "Standard", "Explain the main mechanism and important exceptions."},
        {"detailed", "Detailed", "Develop the steps, examples and meaningful alternatives."},
    }};
    return choices;
}

const std::array<AnswerChoice, 3>& AnswerDimension<AnswerRegister>::choices() {
    static const std::array<AnswerChoice, 3> choices{{
        {"adaptive", "Automatic", "Adapt terminology to your question and familiarity."},
        {"plain", "Plain language", "Explain concrete actions before introducing terminology."},
        {"technical", "Technical", "Use precise terms, contracts and invariants directly."},
    }};
    return choices;
}

const std::array<AnswerChoice, 3>& AnswerDimension<AnswerVisualization>::choices() {
    static const std::array<AnswerChoice, 3> choices{{
        {"automatic", "Automatic", "Choose visuals when they make the explanation clearer."},
        {"prefer", "Visual first", "Use visuals for relationships and flows; prose explains why."},
        {"avoid", "Text first", "Prefer prose, steps and code; omit optional diagrams."},
    }};
    return choices;
}

template <class Dimension>
std::string localizedTitle(Dimension value) {
    return L10n::string(
        AnswerDimension<Dimension>::choices()[static_cast<std::size_t>(value)].title);
}

template <class Dimension>
std::string localizedGuidance(Dimension value) {
    return L10n::string(
        AnswerDimension<Dimension>::choices()[static_cast<std::size_t>(value)].guidance);
}

template std::string localizedTitle(AnswerEvidenceDepth);
template std::string localizedTitle(AnswerVerbosity);
template std::string localizedTitle(AnswerRegister);
template std::string localizedTitle(AnswerVisualization);
template std::string localizedGuidance(AnswerEvidenceDepth);
template std::string localizedGuidance(AnswerVerbosity);
template std::string localizedGuidance(AnswerRegister);
template std::string localizedGuidance(AnswerVisualization);

JSONValue AnswerPreferences::rpcValue() const {
    return JSONValue(nlohmann::json{{"evidenceDepth", std::string(rawValue(evidenceDepth))},
                                    {"verbosity", std::string(rawValue(verbosity))},
                                    {"register", std::string(rawValue(register_))},
                                    {"visualization", std::string(rawValue(visualization))}});
}

namespace {

template <class Dimension>
Stored<Dimension> readDimension(const nlohmann::json& object, const char* key) {
    auto text = stored::text(object, key);
    if (!text) return support::unexpected(text.error());
    auto value = answerValueFromRawValue<Dimension>(*text);
    if (!value)
        return support::unexpected(
            StoredFormError{std::string("\"") + key + "\" has an unknown value"});
    return *value;
}

}  // namespace

Stored<AnswerPreferences> AnswerPreferences::fromStored(const nlohmann::json& value) {
    auto depth = readDimension<AnswerEvidenceDepth>(value, "evidenceDepth");
    if (!depth) return support::unexpected(depth.error());
    auto verbosity = readDimension<AnswerVerbosity>(value, "verbosity");
    if (!verbosity) return support::unexpected(verbosity.error());
    auto reg = readDimension<AnswerRegister>(value, "register");
    if (!reg) return support::unexpected(reg.error());
    auto visualization = readDimension<AnswerVisualization>(value, "visualization");
    if (!visualization) return support::unexpected(visualization.error());
    return AnswerPreferences{*depth, *verbosity, *reg, *visualization};
}

}  // namespace kesto
