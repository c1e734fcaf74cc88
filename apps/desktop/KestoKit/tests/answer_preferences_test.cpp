#include <gtest/gtest.h>

#include "Agent/AnswerPreferences.h"
#include "DesignSystem/Localization.h"

namespace kesto {
namespace {

TEST(AnswerPreferencesTest, DefaultsOnTheWire) {
    EXPECT_EQ(
        AnswerPreferences::defaults().rpcValue().dump().value(),
        R"({"evidenceDepth":"balanced","register":"adaptive","verbosity":"balanced","visualization":"automatic"})");
}

TEST(AnswerPreferencesTest, EveryCombinationRoundTripsThroughTheStoredForm) {
    int combinations = 0;
    for (auto d : AnswerDimension<AnswerEvidenceDepth>::allCases) {
        for (auto v : AnswerDimension<AnswerVerbosity>::allCases) {
            for (auto r : AnswerDimension<AnswerRegister>::allCases) {
                for (auto z : AnswerDimension<AnswerVisualization>::allCases) {
                    const AnswerPreferences preferences{d, v, r, z};
                    EXPECT_EQ(AnswerPreferences::fromStored(preferences.stored()), preferences);
                    ++combinations;
                }
            }
        }
    }
    EXPECT_EQ(combinations, 81);
}

TEST(AnswerPreferencesTest, StoredFormRequiresAllFourKnownValues) {
    auto stored = AnswerPreferences::defaults().stored();
    auto standard = stored;
    standard["verbosity"] = "standard";
    EXPECT_FALSE(AnswerPreferences::fromStored(standard));
    auto missing = stored;
    missing.erase("register");
    EXPECT_FALSE(AnswerPreferences::fromStored(missing));
    auto number = stored;
    number["visualization"] = 1;
    EXPECT_FALSE(AnswerPreferences::fromStored(number));
}

TEST(AnswerPreferencesTest, TitlesAreLocalisationKeysSharedAcrossDimensions) {
    EXPECT_EQ(AnswerDimension<AnswerEvidenceDepth>::choices()[1].title, "Standard");
    EXPECT_EQ(AnswerDimension<AnswerVerbosity>::choices()[1].title, "Standard");
    EXPECT_EQ(rawValue(AnswerVerbosity::balanced), "balanced");
    EXPECT_EQ(answerValueFromRawValue<AnswerVisualization>("prefer"), AnswerVisualization::prefer);
    EXPECT_EQ(L10n::string("Standard", AppLanguage::simplifiedChinese), "标准");
}

}  // namespace
}  // namespace kesto
