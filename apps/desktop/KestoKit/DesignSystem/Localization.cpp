#include "DesignSystem/Localization.h"

#include <charconv>
#include <map>
#include <mutex>
#include <unordered_map>

#include <QFile>

#include "Settings/SettingsStore.h"
#include "kesto-support/json_reader.h"

namespace kesto {

namespace {

using Table = std::unordered_map<std::string, std::string>;

// Identifier → table, read once; a missing or unreadable table is left out.
const std::map<std::string, Table>& tables() {
    static const std::map<std::string, Table> loaded = [] {
        std::map<std::string, Table> result;
        for (const auto& identifier : L10n::supportedLocalizationIdentifiers()) {
            QFile file(QString::fromStdString(":/l10n/" + identifier + ".json"));
            if (!file.open(QIODevice::ReadOnly)) continue;
            const QByteArray bytes = file.readAll();
            auto parsed = support::parse_json(
                std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
            if (!parsed || !parsed->is_object()) continue;
            Table table;
            for (const auto& [key, value] : parsed->items()) {
                if (value.is_string()) table.emplace(key, value.get<std::string>());
            }
            result.emplace(identifier, std::move(table));
        }
        return result;
    }();
    return loaded;
}

std::string lookUp(std::string_view key, const std::string& identifier) {
    const auto& all = tables();
    const auto table = all.find(identifier);
    if (table == all.end()) return std::string(key);
    const auto entry = table->second.find(std::string(key));
    return entry == table->second.end() ? std::string(key) : entry->second;
}

std::int64_t asSigned(const FormatArgument& argument) {
    if (const auto* i = std::get_if<std::int64_t>(&argument)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&argument)) return static_cast<std::int64_t>(*u);
    if (const auto* d = std::get_if<double>(&argument)) return static_cast<std::int64_t>(*d);
    return 0;
}

std::uint64_t asUnsigned(const FormatArgument& argument) {
    if (const auto* u = std::get_if<std::uint64_t>(&argument)) return *u;
    return static_cast<std::uint64_t>(asSigned(argument));
}

double asDouble(const FormatArgument& argument) {
    if (const auto* d = std::get_if<double>(&argument)) return *d;
    if (const auto* u = std::get_if<std::uint64_t>(&argument)) return static_cast<double>(*u);
    return static_cast<double>(asSigned(argument));
}

std::string asText(const FormatArgument& argument, const QLocale& locale) {
    if (const auto* s = std::get_if<std::string>(&argument)) return *s;
    if (const auto* d = std::get_if<double>(&argument))
        return locale.toString(*d, 'g', 15).toStdString();
    if (const auto* u = std::get_if<std::uint64_t>(&argument)) return std::to_string(*u);
    return std::to_string(asSigned(argument));
}

}  // namespace

std::string_view rawValue(AppLanguage language) {
    switch (language) {
        case AppLanguage::english:
            return "en";
        case AppLanguage::simplifiedChinese:
            return "zh-Hans";
        default:
            return "system";
    }
}

std::optional<AppLanguage> appLanguageFromRawValue(std::string_view raw) {
    if (raw == "system") return AppLanguage::system;
    if (raw == "en") return AppLanguage::english;
    if (raw == "zh-Hans") return AppLanguage::simplifiedChinese;
    return std::nullopt;
}

AppLanguage matchingLanguage(const QLocale& locale) {
    return locale.language() == QLocale::Chinese ? AppLanguage::simplifiedChinese
                                                 : AppLanguage::english;
}

std::string resolvedLocalizationIdentifier(AppLanguage language,
                                           const QStringList& preferredLanguages) {
    // The raw values of English and Simplified Chinese are their identifiers.
    if (language != AppLanguage::system) return std::string(rawValue(language));
    if (preferredLanguages.isEmpty()) return "en";
    return std::string(rawValue(matchingLanguage(QLocale(preferredLanguages.front()))));
}

QLocale localeFor(AppLanguage language) {
    QLocale locale;
    switch (language) {
        case AppLanguage::english:
            locale = QLocale(QLocale::English);
            break;
        case AppLanguage::simplifiedChinese:
            locale =
                QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::AnyTerritory);
            break;
        default:
            locale = QLocale::system();
            break;
    }
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale;
}

std::string formatText(std::string_view format, const std::vector<FormatArgument>& arguments,
                       const QLocale& locale) {
    std::string out;
    std::size_t nextArgument = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c != '%') {
            out.push_back(c);
            ++i;
            continue;
        }
        const std::size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        // Optional position "n$".
        std::optional<std::size_t> position;
        std::size_t digitsEnd = i;
        while (digitsEnd < format.size() && format[digitsEnd] >= '0' && format[digitsEnd] <= '9')
            ++digitsEnd;
        if (digitsEnd > i && digitsEnd < format.size() && format[digitsEnd] == '$') {
            std::size_t n = 0;
            std::from_chars(format.data() + i, format.data() + digitsEnd, n);
            if (n >= 1) position = n - 1;
            i = digitsEnd + 1;
        }
        bool zeroPad = false;
        if (i < format.size() && format[i] == '0') {
            zeroPad = true;
            ++i;
        }
        int width = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9')
            width = width * 10 + (format[i++] - '0');
        int precision = -1;
        if (i < format.size() && format[i] == '.') {
            precision = 0;
            ++i;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9')
                precision = precision * 10 + (format[i++] - '0');
        }
        while (i < format.size() &&
               (format[i] == 'l' || format[i] == 'h' || format[i] == 'q' || format[i] == 'z'))
            ++i;
        if (i >= format.size()) {
            out.append(format.substr(start));
            break;
        }
        const char conversion = format[i++];
        const std::size_t index = position.value_or(nextArgument);
        if (!position) ++nextArgument;
        if (index >= arguments.size() ||
            std::string_view("@dDiuUfFsx").find(conversion) == std::string_view::npos) {
            out.append(format.substr(start, i - start));
            continue;
        }
        const auto& argument = arguments[index];
        std::string piece;
        switch (conversion) {
            case 'd':
            case 'D':
            case 'i':
                piece = std::to_string(asSigned(argument));
                break;
            case 'u':
            case 'U':
                piece = std::to_string(asUnsigned(argument));
                break;
            case 'x':
                piece = QString::number(asUnsigned(argument), 16).toStdString();
                break;
            case 'f':
            case 'F':
                piece = locale.toString(asDouble(argument), 'f', precision < 0 ? 6 : precision)
                            .toStdString();
                break;
            default:
                piece = asText(argument, locale);
                break;
        }
        if (static_cast<int>(piece.size()) < width) {
            const bool negative = !piece.empty() && piece[0] == '-';
            const std::string fill(static_cast<std::size_t>(width) - piece.size(),
                                   zeroPad ? '0' : ' ');
            if (zeroPad && negative) {
                piece = "-" + fill + piece.substr(1);
            } else {
                piece = fill + piece;
            }
        }
        out += piece;
    }
    return out;
}

const std::vector<std::string>& L10n::supportedLocalizationIdentifiers() {
    static const std::vector<std::string> identifiers{"en", "zh-Hans"};
    return identifiers;
}

AppLanguage L10n::storedLanguage(const SettingsStore& settings) {
    const auto stored = settings.string(languageDefaultsKey);
    if (!stored) return AppLanguage::system;
    return appLanguageFromRawValue(*stored).value_or(AppLanguage::system);
}

AppLanguage L10n::storedLanguage() {
    return storedLanguage(SettingsStore::shared());
}

std::string L10n::string(std::string_view key, std::optional<AppLanguage> language) {
    return lookUp(key, resolvedLocalizationIdentifier(language.value_or(storedLanguage())));
}

std::string L10n::string(std::string_view key, const QLocale& locale) {
    return string(key, matchingLanguage(locale));
}

std::string L10n::format(std::string_view key, std::optional<AppLanguage> language,
                         const std::vector<FormatArgument>& arguments) {
    const AppLanguage chosen = language.value_or(storedLanguage());
    return formatText(lookUp(key, resolvedLocalizationIdentifier(chosen)), arguments,
                      localeFor(chosen));
}

}  // namespace kesto
