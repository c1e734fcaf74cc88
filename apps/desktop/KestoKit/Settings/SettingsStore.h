#pragma once

// The user's settings: a typed JSON file, $XDG_CONFIG_HOME/Kesto/settings.json, written
// atomically with mode 0600. A file that cannot be read as settings is kept aside and the
// defaults apply. A stand-in for the full settings model: only the appearance settings so far.

#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

namespace kesto {

class SettingsStore : public QObject {
    Q_OBJECT
  public:
    static constexpr const char* kLanguageKey = "settings.appearance.language";
    static constexpr const char* kTextSizeLevelKey = "settings.appearance.textSizeLevel";
    static constexpr const char* kGitBlameColorThemeKey = "settings.appearance.gitBlameColorTheme";

    // The file of this user: $XDG_CONFIG_HOME (default ~/.config) / Kesto / settings.json.
    static QString defaultPath();
    // The store of the whole application, on defaultPath(); created at first use.
    static SettingsStore& shared();

    explicit SettingsStore(QString path, QObject* parent = nullptr);

    // The stored text of a key, absent when missing or not a string.
    std::optional<std::string> string(const char* key) const;
    // Stores and writes the file; false when it could not be written.
    bool setString(const char* key, const std::string& value);

    std::string textSizeLevel() const;
    std::string gitBlameColorTheme() const;

    const QString& path() const { return path_; }

  signals:
    void changed(const QString& key);

  private:
    void load();
    bool save() const;

    QString path_;
    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace kesto
