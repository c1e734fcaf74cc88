#include "Settings/SettingsStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "kesto-support/json_reader.h"

namespace kesto {

QString SettingsStore::defaultPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.config";
    return base + "/Kesto/settings.json";
}

SettingsStore& SettingsStore::shared() {
    static SettingsStore* store = new SettingsStore(defaultPath());
    return *store;
}

SettingsStore::SettingsStore(QString path, QObject* parent)
    : QObject(parent), path_(std::move(path)) {
    load();
}

void SettingsStore::load() {
    QFile file(path_);
    if (!file.exists()) return;
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray bytes = file.readAll();
    file.close();
    auto parsed = support::parse_json(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (parsed && parsed->is_object()) {
        values_ = std::move(*parsed);
        return;
    }
    // Damaged: keep it aside for the user, start from the defaults.
    const QString aside =
        path_ + ".damaged-" + QDateTime::currentDateTimeUtc().toString("yyyyMMddTHHmmss");
    QFile::rename(path_, aside);
}

bool SettingsStore::save() const {
    QDir().mkpath(QFileInfo(path_).path());
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const std::string text = values_.dump(2) + "\n";
    file.write(text.data(), static_cast<qint64>(text.size()));
    return file.commit();
}

std::optional<std::string> SettingsStore::string(const char* key) const {
    const auto found = values_.find(key);
    if (found == values_.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool SettingsStore::setString(const char* key, const std::string& value) {
    values_[key] = value;
    const bool saved = save();
    emit changed(QString::fromUtf8(key));
    return saved;
}

std::string SettingsStore::textSizeLevel() const {
    const auto value = string(kTextSizeLevelKey).value_or("standard");
    for (const char* level : {"small", "standard", "large", "extraLarge", "huge"}) {
        if (value == level) return value;
    }
    return "standard";
}

std::string SettingsStore::gitBlameColorTheme() const {
    const auto value = string(kGitBlameColorThemeKey).value_or("porcelain");
    for (const char* theme : {"porcelain", "qinghua", "ink"}) {
        if (value == theme) return value;
    }
    return "porcelain";
}

}  // namespace kesto
