#pragma once

// Core logging: structured events (level, target, message, named fields) written as one text line
// each to standard error and, through a writer thread that writes them in batches, to one file per
// UTC day in the "runtime" folder of the log directory. A warning or an error is in the file
// before the call that logs it returns, so a process killed right after does not lose it.
//
//     log::info("kesto_agent::app", "kesto-agent starting", {{"category", "lifecycle"}});
//     log::error("kesto_agent::transport", "outbound write failed",
//                {{"category", "transport"}, {"error", failure.describe()}});
//
// Every event names its `category`. Fields are values the caller chose to show; there is no way to
// attach a whole request or record, so nothing reaches the log that was not named.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kesto-agent/storage.h"
#include "kesto-support/rfc3339.h"

namespace kesto::agent::logging {

// From most to least severe.
enum class Level { Error, Warn, Info, Debug, Trace };

// "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level level);

// Which events pass, from `KESTO_LOG_LEVEL` directives: a level name alone sets the level for every
// target; "target=level" sets it for that target and the targets below it in the module path
// ("kesto_agent" covers "kesto_agent::app"). The most specific matching target wins; a target no
// directive covers passes only what a bare level allows, and nothing when there is none.
class LevelFilter {
  public:
    // Events of level info and more severe, from every target.
    static LevelFilter info();

    // Directives separated by commas, each "level" or "target=level"; level names are the five of
    // Level in any letter case, and white space around a directive or its parts is ignored. Empty
    // directives are skipped. Nothing when the text is not valid UTF-8, holds a directive that
    // cannot be read, or holds no directive at all.
    static std::optional<LevelFilter> parse(std::string_view directives);

    bool enabled(std::string_view target, Level level) const;

    // The least severe level that some target passes, or nothing when no event passes.
    std::optional<Level> most_verbose() const;

  private:
    struct TargetLevel {
        std::string target;
        Level level;
    };
    std::optional<Level> default_level_;
    std::vector<TargetLevel> targets_;  // longest target first
};

// A field's value: text, an integer or a boolean.
class FieldValue {
  public:
    FieldValue(const char* text) : text_(text) {}
    FieldValue(std::string_view text) : text_(text) {}
    FieldValue(const std::string& text) : text_(text) {}
    template <class T>
    requires std::is_same_v<T, bool> FieldValue(T value) : kind_(Kind::Boolean), boolean_(value) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
        FieldValue(T value) {
        if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::Signed;
            signed_ = value;
        } else {
            kind_ = Kind::Unsigned;
            unsigned_ = value;
        }
    }

    // Appends the value as it appears after "name=": text in double quotes with escapes when it
    // is empty or holds white space, quotes, '=', '\' or control characters; else as it is.
    void append_to(std::string& line) const;

  private:
    enum class Kind { Text, Signed, Unsigned, Boolean };
    Kind kind_ = Kind::Text;
    std::string_view text_;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
    bool boolean_ = false;
};

struct Field {
    std::string_view name;
    FieldValue value;
};

// Fields are read during the call only, so they may refer to temporaries.
using Fields = std::initializer_list<Field>;

using Clock = std::function<support::UtcTime()>;

// One event as a line, without the line feed:
// "2025-01-31T12:00:00.123456Z  INFO kesto_agent::app: message category=lifecycle error=\"...\""
// The level is right-aligned in five columns; control characters in the message are escaped so
// that an event is always one line.
std::string format_line(support::UtcTime time, Level level, std::string_view target,
                        std::string_view message, Fields fields);

// Emits an event to the process-wide pipeline; without one the event is dropped.
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
    event(Level::Trace, target, message, fields);
}

// `KESTO_LOG_DIR` unchanged when set and not empty; else the application data folder joined with
// "logs/core"; without a home folder the temporary folder joined with "kesto/logs/core".
std::filesystem::path core_log_directory(const Environment& environment);
std::filesystem::path core_log_directory();

// LevelFilter::parse of `KESTO_LOG_LEVEL`, or LevelFilter::info() when it is unset or unreadable.
LevelFilter log_level_filter(const Environment& environment);
LevelFilter log_level_filter();

class Pipeline;

// Owns the file output's writer thread. Releasing it writes the queued lines, stops the thread and
// ends file output; standard error goes on.
class LogWriterGuard {
  public:
    LogWriterGuard(LogWriterGuard&& other) noexcept;
    LogWriterGuard& operator=(LogWriterGuard&& other) noexcept;
    LogWriterGuard(const LogWriterGuard&) = delete;
    LogWriterGuard& operator=(const LogWriterGuard&) = delete;
    ~LogWriterGuard();

  private:
    friend class Pipeline;
    explicit LogWriterGuard(std::shared_ptr<Pipeline> pipeline);
    void release();

    std::shared_ptr<Pipeline> pipeline_;
};

struct LoggingOptions {
    LevelFilter filter = LevelFilter::info();
    Clock clock;                          // the system clock when empty
    std::FILE* standard_error = nullptr;  // stderr when null
};

// The two outputs of one installation. install_core_logging builds one and makes it process-wide;
// tests build their own.
class Pipeline {
  public:
    struct Opened {
        std::shared_ptr<Pipeline> pipeline;
        std::vector<LogWriterGuard> guards;  // one when the file output exists
    };

    // Prepares the "runtime" folder of `log_directory` (0700), opens today's file after pruning
    // old ones, and starts the writer thread. A failure leaves standard error only, and
    // file_failure() tells why.
    static Opened open(const std::filesystem::path& log_directory, LoggingOptions options);

    bool enabled(std::string_view target, Level level) const;
    void emit(Level level, std::string_view target, std::string_view message, Fields fields);

    const std::optional<std::string>& file_failure() const { return file_failure_; }

    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

  private:
    struct Outputs;
    explicit Pipeline(LoggingOptions options);
    void close_file_output();
    friend class LogWriterGuard;

    LevelFilter filter_;
    Clock clock_;
    std::optional<std::string> file_failure_;
    std::unique_ptr<Outputs> outputs_;
};

// Sets up core logging once per process: standard error always, the daily files when their folder
// and today's file can be used (else one error event "runtime file logging is unavailable" on
// standard error says why). Also routes records written through spdlog's default logger into the
// pipeline, so that nothing of that logger reaches standard output. Returns the guard of the file
// output (none without files, and none when logging was already installed).
std::vector<LogWriterGuard> install_core_logging(const std::filesystem::path& log_directory);
std::vector<LogWriterGuard> install_core_logging(const std::filesystem::path& log_directory,
                                                 LoggingOptions options);

}  // namespace kesto::agent::logging

namespace kesto::agent {
namespace log = logging;
}  // namespace kesto::agent
