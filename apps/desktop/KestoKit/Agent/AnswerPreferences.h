#pragma once

// How the answer should be shaped: four dimensions of three values each, sent with every run.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Agent/ScopeDescriptor.h"
#include "Documents/JSONValue.h"

namespace kesto {

enum class AnswerEvidenceDepth { quick, balanced, deep };
enum class AnswerVerbosity { concise, balanced, detailed };
enum class AnswerRegister { adaptive, plain, technical };
enum class AnswerVisualization { automatic, prefer, avoid };

// The raw value, the English title and the English guidance of every case of a dimension.
struct AnswerChoice {
    std::string_view rawValue;
    std::string_view title;
    std::string_view guidance;
};

template <class Dimension>
struct AnswerDimension;

#define KESTO_ANSWER_DIMENSION(Type)                                              \
    template <>                                                                   \
    struct AnswerDimension<Type> {                                                \
        static const std::array<AnswerChoice, 3>& choices();                      \
        static constexpr std::array<Type, 3> allCases{Type(0), Type(1), Type(2)}; \
    };
KESTO_ANSWER_DIMENSION(AnswerEvidenceDepth)
KESTO_ANSWER_DIMENSION(AnswerVerbosity)
KESTO_ANSWER_DIMENSION(AnswerRegister)
KESTO_ANSWER_DIMENSION(AnswerVisualization)
#undef KESTO_ANSWER_DIMENSION

template <class Dimension>
std::string_view rawValue(Dimension value) {
    return AnswerDimension<Dimension>::choices()[static_cast<std::size_t>(value)].rawValue;
}

template <class Dimension>
std::optional<Dimension> answerValueFromRawValue(std::string_view raw) {
    for (const auto value : AnswerDimension<Dimension>::allCases) {
        if (rawValue(value) == raw) return value;
    }
    return std::nullopt;
}

// Looked up through L10n in the stored application language at each call.
template <class Dimension>
std::string localizedTitle(Dimension value);
template <class Dimension>
std::string localizedGuidance(Dimension value);

struct AnswerPreferences {
    AnswerEvidenceDepth evidenceDepth;
    AnswerVerbosity verbosity;
    AnswerRegister register_;
    AnswerVisualization visualization;

    static AnswerPreferences defaults() {
        return {AnswerEvidenceDepth::balanced, AnswerVerbosity::balanced, AnswerRegister::adaptive,
                AnswerVisualization::automatic};
    }

    JSONValue rpcValue() const;
    nlohmann::json stored() const { return rpcValue().json(); }
    // All four keys with their raw values are required.
    static Stored<AnswerPreferences> fromStored(const nlohmann::json& value);

    friend bool operator==(const AnswerPreferences&, const AnswerPreferences&) = default;
};

}  // namespace kesto
