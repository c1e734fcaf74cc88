#pragma once

// Every user-facing text goes through L10n: the English wording is the key and the fallback;
// the tables ":/l10n/en.json" and ":/l10n/zh-Hans.json" map it to the shown text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <QLocale>
#include <QStringList>

namespace kesto {

class SettingsStore;

enum class AppLanguage { system, english, simplifiedChinese };

std::string_view rawValue(AppLanguage language);
std::optional<AppLanguage> appLanguageFromRawValue(std::string_view raw);
// "zh" in any script or region is Simplified Chinese; everything else, English. Never system.
AppLanguage matchingLanguage(const QLocale& locale);
// "en" or "zh-Hans"; for system, from the first preferred language only (English when none).
std::string resolvedLocalizationIdentifier(
    AppLanguage language, const QStringList& preferredLanguages = QLocale::system().uiLanguages());
// The locale that numbers are formatted in: the user's own for system.
QLocale localeFor(AppLanguage language);

using FormatArgument = std::variant<std::int64_t, std::uint64_t, double, std::string>;

// printf-style formats as the string tables write them: %@, %d, %ld, %lld, %u, %llu, %f, %.Nf,
// %0Nd, %% and the positional forms %n$@, %n$lld and so on. A specifier without an argument is
// left as written.
std::string formatText(std::string_view format, const std::vector<FormatArgument>& arguments,
                       const QLocale& locale);

class L10n {
  public:
    static constexpr const char* languageDefaultsKey = "settings.appearance.language";
    static const std::vector<std::string>& supportedLocalizationIdentifiers();

    // The setting as stored now; read afresh at every lookup.
    static AppLanguage storedLanguage(const SettingsStore& settings);
    static AppLanguage storedLanguage();

    // The text of `key` in the language (the stored setting when absent); the key itself when the
    // table has no entry.
    static std::string string(std::string_view key,
                              std::optional<AppLanguage> language = std::nullopt);
    static std::string string(std::string_view key, const QLocale& locale);
    static std::string format(std::string_view key, std::optional<AppLanguage> language,
                              const std::vector<FormatArgument>& arguments);
};

}  // namespace kesto
