#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "DesignSystem/Localization.h"
#include "Settings/SettingsStore.h"

namespace kesto {
namespace {

TEST(LocalizationTest, SystemLanguageFollowsTheFirstPreferredLanguageOnly) {
    struct Case {
        QStringList preferred;
        std::string identifier;
    };
    const Case cases[] = {
        {{"zh-Hant-TW", "en-US"}, "zh-Hans"}, {{"zh-CN"}, "zh-Hans"}, {{}, "en"},
        {{"fr-FR", "zh-Hans"}, "en"},         {{"de"}, "en"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolvedLocalizationIdentifier(AppLanguage::system, c.preferred), c.identifier)
            << c.preferred.join(',').toStdString();
    }
    EXPECT_EQ(resolvedLocalizationIdentifier(AppLanguage::english, {"zh-CN"}), "en");
    EXPECT_EQ(resolvedLocalizationIdentifier(AppLanguage::simplifiedChinese, {}), "zh-Hans");
}

TEST(LocalizationTest, StoredSettingIsReadAtEveryLookupAndUnknownValuesMeanSystem) {
    QTemporaryDir dir;
    SettingsStore settings(dir.filePath("settings.json"));
    EXPECT_EQ(L10n::storedLanguage(settings), AppLanguage::system);
    for (const auto& [raw, language] : std::vector<std::pair<std::string, AppLanguage>>{
             {"en", AppLanguage::english},
             {"zh-Hans", AppLanguage::simplifiedChinese},
             {"fr", AppLanguage::system},
             {"system", AppLanguage::system}}) {
        settings.setString(L10n::languageDefaultsKey, raw);
        EXPECT_EQ(L10n::storedLanguage(settings), language) << raw;
    }
}

TEST(LocalizationTest, LookupsUseTheTableAndFallBackToTheKey) {
    EXPECT_EQ(L10n::string("Core ready", AppLanguage::simplifiedChinese), "核心已就绪");
    EXPECT_EQ(L10n::string("Core ready", AppLanguage::english), "Core ready");
    EXPECT_EQ(L10n::string("Core ready", QLocale("zh-TW")), "核心已就绪");
    EXPECT_EQ(L10n::format("Turn %lld / %lld", AppLanguage::simplifiedChinese,
                           {std::int64_t{3}, std::int64_t{9}}),
              "第 3 / 9 轮");
    // No entry: the key, with its specifiers filled.
    EXPECT_EQ(L10n::format("%lld files in %@", AppLanguage::simplifiedChinese,
                           {std::int64_t{2}, std::string("src")}),
              "2 files in src");
}

TEST(LocalizationTest, FormatterFillsEverySpecifierTheTablesUse) {
    const QLocale english = localeFor(AppLanguage::english);
    const QLocale german(QLocale::German);
    struct Case {
        const char* format;
        std::vector<FormatArgument> arguments;
        QLocale locale;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"%@ and %@", {std::string("a"), std::string("b")}, english, "a and b"},
        {"%d%%", {std::int64_t{50}}, english, "50%"},
        {"%llu", {std::uint64_t{18446744073709551615ull}}, english, "18446744073709551615"},
        {"%.2f", {3.14159}, english, "3.14"},
        {"%.1f", {2.5}, german, "2,5"},
        {"%03d", {std::int64_t{7}}, english, "007"},
        {"%03d", {std::int64_t{-7}}, english, "-07"},
        {"%2$@ before %1$@", {std::string("one"), std::string("two")}, english, "two before one"},
        {"%1$lld/%1$lld", {std::int64_t{4}}, english, "4/4"},
        {"%@ %@", {std::string("only")}, english, "only %@"},
        {"100%", {}, english, "100%"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatText(c.format, c.arguments, c.locale), c.text) << c.format;
}

TEST(SettingsStoreTest, WritesAPrivateFileAndKeepsADamagedOneAside) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Kesto/settings.json");
    {
        SettingsStore settings(path);
        ASSERT_TRUE(settings.setString(SettingsStore::kTextSizeLevelKey, "huge"));
    }
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(SettingsStore(path).textSizeLevel(), "huge");

    QFile damaged(path);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("{\"settings.appearance.textSizeLevel\": ");
    damaged.close();
    SettingsStore reread(path);
    EXPECT_EQ(reread.textSizeLevel(), "standard");
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(QDir(dir.filePath("Kesto")).entryList({"settings.json.damaged-*"}).size(), 1);
    // Mistyped and unknown values read as the defaults.
    ASSERT_TRUE(reread.setString(SettingsStore::kTextSizeLevelKey, "enormous"));
    EXPECT_EQ(reread.textSizeLevel(), "standard");
}

}  // namespace
}  // namespace kesto
