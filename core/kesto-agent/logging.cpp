#include "kesto-agent/logging.h"

#include <fcntl.h>
#include <pthread.h>
#include <spdlog/details/console_globals.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "kesto-support/ascii.h"
#include "kesto-support/posix.h"
#include "kesto-support/utf8.h"

namespace kesto::agent::logging {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLoggingTarget = "kesto_agent::logging";
constexpr std::size_t kMaxLogFiles = 14;
constexpr std::size_t kWriterQueueLines = 128000;

// --- Level filter -----------------------------------------------------------------------------

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<Level> parse_level(std::string_view text) {
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        if (support::equal_ignoring_ascii_case(text, level_name(level))) return level;
    }
    return std::nullopt;
}

bool is_valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::none_of(target.begin(), target.end(), [](char c) {
        return is_space(c) || static_cast<unsigned char>(c) < 0x20 || c == '=' || c == ',';
    });
}

// "kesto_agent" covers "kesto_agent" and "kesto_agent::app", not "kesto_agents".
bool covers(std::string_view directive_target, std::string_view target) {
    if (!target.starts_with(directive_target)) return false;
    const std::string_view rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

// --- Line format ------------------------------------------------------------------------------

void append_escaped_control(std::string& line, char c) {
    switch (c) {
        case '\n':
            line += "\\n";
            return;
        case '\r':
            line += "\\r";
            return;
        case '\t':
            line += "\\t";
            return;
        default: {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u{%02x}", static_cast<unsigned char>(c));
            line += buffer;
        }
    }
}

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

void append_timestamp(std::string& line, support::UtcTime time) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(time);
    const auto day = floor<days>(micros);
    const year_month_day date(day);
    const hh_mm_ss clock(micros - day);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<long long>(clock.subseconds().count()));
    line += buffer;
}

std::string_view padded_level(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "?????";
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error:
            return spdlog::level::err;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Info:
            return spdlog::level::info;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Trace:
            return spdlog::level::trace;
    }
    return spdlog::level::off;
}

support::UtcTime system_now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The line is formatted once by format_line before it reaches spdlog; the outputs only end it.
class LineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }
};

// --- Daily files ------------------------------------------------------------------------------

std::string file_name_for(std::chrono::sys_days day) {
    const std::chrono::year_month_day date(day);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "runtime.%04d-%02u-%02u.log",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()));
    return buffer;
}

// Deletes the oldest log files by creation time so that, with `keep` (the file about to be
// opened), at most kMaxLogFiles remain. Best effort: a file that cannot be examined or deleted
// is left alone.
void prune_log_files(const fs::path& folder, const std::string& keep) {
    struct Candidate {
        std::int64_t seconds;
        std::uint32_t nanoseconds;
        std::string name;
    };
    std::vector<Candidate> candidates;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name == keep || !name.starts_with("runtime") || !name.ends_with("log")) continue;
        struct statx info {};
        if (::statx(AT_FDCWD, it->path().c_str(), AT_SYMLINK_NOFOLLOW,
                    STATX_TYPE | STATX_BTIME | STATX_MTIME, &info) != 0) {
            continue;
        }
        if (!S_ISREG(info.stx_mode)) continue;
        // File systems without a birth time report none; the modification time stands in.
        const auto& born = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
        candidates.push_back({born.tv_sec, born.tv_nsec, std::move(name)});
    }
    if (candidates.size() < kMaxLogFiles) return;
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.seconds != b.seconds) return a.seconds < b.seconds;
        if (a.nanoseconds != b.nanoseconds) return a.nanoseconds < b.nanoseconds;
        return a.name < b.name;
    });
    const std::size_t surplus = candidates.size() - (kMaxLogFiles - 1);
    for (std::size_t i = 0; i < surplus; ++i) {
        ::unlink((folder / candidates[i].name).c_str());
    }
}

// Gathers lines and writes them to the file of their UTC day, one write per flush (or per
// kWriteBytes), starting a new file (and pruning old ones) at the first line of a new day. Runs
// on the writer thread only.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit DailyFileSink(fs::path folder) : folder_(std::move(folder)) {}

    // Prunes and opens the file of `day`; the failure text on error. Called before the sink is
    // shared, then under the sink's lock.
    std::optional<std::string> open_day(std::chrono::sys_days day) {
        const std::string name = file_name_for(day);
        prune_log_files(folder_, name);
        const fs::path path = folder_ / name;
        support::UniqueFd fd(
            support::open_retrying(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        const int error = errno;
        // The previous day's file is closed either way: its name no longer fits the lines.
        fd_ = std::move(fd);
        if (!fd_) {
            return "failed to create the log file " + path.string() + ": " +
                   support::errno_text(error);
        }
        day_ = day;
        return std::nullopt;
    }

  protected:
    // Thrown failures reach the logger's error handler, which reports them on stderr.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto day = std::chrono::floor<std::chrono::days>(msg.time);
        std::optional<std::string> failure;
        if (!fd_ || day != day_) {
            // What was gathered belongs to the previous day's file.
            failure = write_pending();
            if (auto open_failure = open_day(day)) throw spdlog::spdlog_ex(*open_failure);
        }
        pending_.append(msg.payload.data(), msg.payload.size());
        pending_.push_back('\n');
        if (!failure && pending_.size() >= kWriteBytes) failure = write_pending();
        if (failure) throw spdlog::spdlog_ex(*failure);
    }
    void flush_() override {
        if (auto failure = write_pending()) throw spdlog::spdlog_ex(*failure);
    }

  private:
    static constexpr std::size_t kWriteBytes = 256 * 1024;

    // Lines that cannot be written are dropped, as the write failure is reported.
    std::optional<std::string> write_pending() {
        if (pending_.empty()) return std::nullopt;
        const int error = support::write_all(fd_.get(), pending_);
        pending_.clear();
        if (error) return "failed to write the log file: " + support::errno_text(error);
        return std::nullopt;
    }

    fs::path folder_;
    support::UniqueFd fd_;
    std::chrono::sys_days day_{};
    std::string pending_;  // lines of day_ not yet written
};

// Creates the file folder (parents with default permissions) and makes it 0700.
std::optional<std::string> prepare_file_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    if (error) return error.message();
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int mkdir_error = errno;
        struct stat info {};
        if (mkdir_error != EEXIST) return support::errno_text(mkdir_error);
        if (::stat(folder.c_str(), &info) != 0) return support::errno_text(errno);
        if (!S_ISDIR(info.st_mode)) return support::errno_text(ENOTDIR);
    }
    int result;
    do {
        result = ::chmod(folder.c_str(), 0700);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return support::errno_text(errno);
    return std::nullopt;
}

// Records written through spdlog's own loggers, as libraries may do, enter the pipeline with the
// logger's name as target.
class BridgeSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    explicit BridgeSink(Pipeline* pipeline) : pipeline_(pipeline) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        Level level;
        switch (msg.level) {
            case spdlog::level::trace:
                level = Level::Trace;
                break;
            case spdlog::level::debug:
                level = Level::Debug;
                break;
            case spdlog::level::info:
                level = Level::Info;
                break;
            case spdlog::level::warn:
                level = Level::Warn;
                break;
            case spdlog::level::err:
            case spdlog::level::critical:
                level = Level::Error;
                break;
            default:
                return;
        }
        const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
        pipeline_->emit(level, name.empty() ? std::string_view("spdlog") : name,
                        std::string_view(msg.payload.data(), msg.payload.size()), {});
    }
    void flush_() override {}

  private:
    Pipeline* pipeline_;
};

// The process-wide pipeline. Once installed it is never destroyed, so that an event emitted while
// the process exits still finds it.
std::mutex install_mutex;
// Owns the installed pipeline for the life of the process (never destroyed, so events logged while
// the process ends still find it). Guarded by install_mutex.
std::shared_ptr<Pipeline>& installed_owner() {
    static auto* owner = new std::shared_ptr<Pipeline>();
    return *owner;
}
std::atomic<Pipeline*> installed_pipeline{nullptr};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "error";
        case Level::Warn:
            return "warn";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
        case Level::Trace:
            return "trace";
    }
    return "unknown";
}

LevelFilter LevelFilter::info() {
    LevelFilter filter;
    filter.default_level_ = Level::Info;
    return filter;
}

std::optional<LevelFilter> LevelFilter::parse(std::string_view directives) {
    if (!support::is_valid_utf8(directives)) return std::nullopt;
    LevelFilter filter;
    bool any = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = directives.find(',', start);
        const std::string_view directive = trim(directives.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!directive.empty()) {
            const std::size_t equals = directive.find('=');
            if (equals == std::string_view::npos) {
                const auto level = parse_level(directive);
                if (!level) return std::nullopt;
                filter.default_level_ = level;
            } else {
                const std::string_view target = trim(directive.substr(0, equals));
                const auto level = parse_level(trim(directive.substr(equals + 1)));
                if (!is_valid_target(target) || !level) return std::nullopt;
                auto same = std::find_if(filter.targets_.begin(), filter.targets_.end(),
                                         [&](const TargetLevel& t) { return t.target == target; });
                if (same != filter.targets_.end()) {
                    same->level = *level;
                } else {
                    filter.targets_.push_back({std::string(target), *level});
                }
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (!any) return std::nullopt;
    std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                     [](const TargetLevel& a, const TargetLevel& b) {
                         return a.target.size() > b.target.size();
                     });
    return filter;
}

bool LevelFilter::enabled(std::string_view target, Level level) const {
    for (const auto& directive : targets_) {
        if (covers(directive.target, target)) return level <= directive.level;
    }
    return default_level_ && level <= *default_level_;
}

std::optional<Level> LevelFilter::most_verbose() const {
    std::optional<Level> most = default_level_;
    for (const auto& directive : targets_) {
        if (!most || directive.level > *most) most = directive.level;
    }
    return most;
}

void FieldValue::append_to(std::string& line) const {
    switch (kind_) {
        case Kind::Signed:
            line += std::to_string(signed_);
            return;
        case Kind::Unsigned:
            line += std::to_string(unsigned_);
            return;
        case Kind::Boolean:
            line += boolean_ ? "true" : "false";
            return;
        case Kind::Text:
            break;
    }
    const bool quote = text_.empty() || std::any_of(text_.begin(), text_.end(), [](char c) {
                           return c == ' ' || c == '"' || c == '=' || c == '\\' || is_control(c);
                       });
    if (!quote) {
        line += text_;
        return;
    }
    line += '"';
    for (char c : text_) {
        if (c == '"' || c == '\\') {
            line += '\\';
            line += c;
        } else if (is_control(c)) {
            append_escaped_control(line, c);
        } else {
            line += c;
        }
    }
    line += '"';
}

std::string format_line(support::UtcTime time, Level level, std::string_view target,
                        std::string_view message, Fields fields) {
    std::string line;
    line.reserve(64 + target.size() + message.size() + 24 * fields.size());
    append_timestamp(line, time);
    line += ' ';
    line += padded_level(level);
    line += ' ';
    line += target;
    line += ": ";
    for (char c : message) {
        if (is_control(c)) {
            append_escaped_control(line, c);
        } else {
            line += c;
        }
    }
    for (const Field& field : fields) {
        line += ' ';
        line += field.name;
        line += '=';
        field.value.append_to(line);
    }
    return line;
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
    if (Pipeline* pipeline = installed_pipeline.load(std::memory_order_acquire)) {
        pipeline->emit(level, target, message, fields);
    }
}

fs::path core_log_directory(const Environment& environment) {
    if (auto directory = environment.non_empty("KESTO_LOG_DIR")) return fs::path(*directory);
    if (auto folder = application_data_folder(environment)) return *folder / "logs" / "core";
    return temporary_folder(environment) / "kesto" / "logs" / "core";
}

fs::path core_log_directory() {
    return core_log_directory(Environment::process());
}

LevelFilter log_level_filter(const Environment& environment) {
    if (auto value =
            environment.variable ? environment.variable("KESTO_LOG_LEVEL") : std::nullopt) {
        if (auto filter = LevelFilter::parse(*value)) return *filter;
    }
    return LevelFilter::info();
}

LevelFilter log_level_filter() {
    return log_level_filter(Environment::process());
}

// --- Guard ------------------------------------------------------------------------------------

LogWriterGuard::LogWriterGuard(std::shared_ptr<Pipeline> pipeline)
    : pipeline_(std::move(pipeline)) {}

LogWriterGuard::LogWriterGuard(LogWriterGuard&& other) noexcept
    : pipeline_(std::move(other.pipeline_)) {}

LogWriterGuard& LogWriterGuard::operator=(LogWriterGuard&& other) noexcept {
    if (this != &other) {
        release();
        pipeline_ = std::move(other.pipeline_);
    }
    return *this;
}

LogWriterGuard::~LogWriterGuard() {
    release();
}

void LogWriterGuard::release() {
    if (pipeline_) pipeline_->close_file_output();
    pipeline_.reset();
}

// --- Pipeline ---------------------------------------------------------------------------------

// The file output: a bounded queue of lines drained by one writer thread into the daily files.
// A queue of our own rather than spdlog's thread pool, which preallocates every slot (about 50 MB
// for this many lines); this one holds only the lines waiting.
//
// Waking a thread costs more than writing a line, and lines come in bursts (a request's line,
// then the next request's): an idle writer is woken by the first line, then gathers what comes
// within kGatherPeriod (or until kGatherLines wait) and writes it all in one call. An urgent line
// (a warning or an error) is written at once, with everything queued before it, and its emitter
// waits for that: a process killed right after still leaves it in the file. Releasing the output
// writes what is queued at once.
class FileOutput {
  public:
    explicit FileOutput(std::shared_ptr<DailyFileSink> sink)
        : file_(std::make_shared<spdlog::logger>("runtime", std::move(sink))) {
        file_->set_level(spdlog::level::trace);
        writer_ = std::thread([this] { run(); });
    }
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    // Writes what is queued, then stops the writer thread.
    ~FileOutput() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        writer_.join();
    }

    // Waits while the queue is full; an urgent line also waits until it is written.
    void queue(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
               std::string line, bool urgent) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return lines_.size() < kWriterQueueLines || closed_; });
        if (closed_) return;
        lines_.push_back(QueuedLine{time, level, std::move(line)});
        const std::uint64_t number = ++queued_;
        urgent_ = urgent_ || urgent;
        if (!urgent) {
            const bool wake = writer_idle_ || lines_.size() == kGatherLines;
            lock.unlock();
            if (wake) ready_.notify_one();
            return;
        }
        // The writer thread itself never logs through the pipeline, so it never waits here.
        ready_.notify_one();
        written_.wait(lock, [&] { return written_count_ >= number; });
    }

  private:
    static constexpr std::chrono::milliseconds kGatherPeriod{50};
    static constexpr std::size_t kGatherLines = 1024;

    struct QueuedLine {
        std::chrono::system_clock::time_point time;
        spdlog::level::level_enum level;
        std::string line;
    };

    void run() {
        ::pthread_setname_np(::pthread_self(), "kesto-logwriter");
        std::deque<QueuedLine> batch;
        std::unique_lock lock(mutex_);
        for (;;) {
            writer_idle_ = true;
            ready_.wait(lock, [this] { return !lines_.empty() || closed_; });
            writer_idle_ = false;
            ready_.wait_for(lock, kGatherPeriod,
                            [this] { return urgent_ || lines_.size() >= kGatherLines || closed_; });
            if (lines_.empty() && closed_) return;
            batch.swap(lines_);
            urgent_ = false;
            lock.unlock();
            room_.notify_all();
            // The sink gathers the lines and the flush writes them. Write failures go to the
            // logger's error handler, which reports them on stderr.
            for (const QueuedLine& queued : batch) {
                file_->log(queued.time, spdlog::source_loc{}, queued.level, queued.line);
            }
            file_->flush();
            const std::size_t count = batch.size();
            batch.clear();
            lock.lock();
            written_count_ += count;
            written_.notify_all();
        }
    }

    std::shared_ptr<spdlog::logger> file_;
    std::mutex mutex_;
    std::condition_variable ready_;    // lines wait, or the output closes
    std::condition_variable room_;     // the queue has room, or the output closes
    std::condition_variable written_;  // a batch has been written
    std::deque<QueuedLine> lines_;     // guarded by mutex_
    std::uint64_t queued_ = 0;         // guarded by mutex_; lines ever queued
    std::uint64_t written_count_ = 0;  // guarded by mutex_; lines ever handed to the file
    bool urgent_ = false;              // guarded by mutex_; an urgent line waits in lines_
    bool writer_idle_ = false;         // guarded by mutex_; the writer waits for a first line
    bool closed_ = false;              // guarded by mutex_
    std::thread writer_;
};

struct Pipeline::Outputs {
    std::shared_ptr<spdlog::logger> standard_error;
    // Emitters hold it shared while they queue a line, so the file output cannot end under them.
    std::shared_mutex file_mutex;
    std::unique_ptr<FileOutput> file;
};

Pipeline::Pipeline(LoggingOptions options)
    : filter_(std::move(options.filter)),
      clock_(options.clock ? std::move(options.clock) : Clock(system_now)),
      outputs_(std::make_unique<Outputs>()) {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>>(
        options.standard_error != nullptr ? options.standard_error : stderr);
    sink->set_formatter(std::make_unique<LineFormatter>());
    outputs_->standard_error = std::make_shared<spdlog::logger>("stderr", std::move(sink));
    outputs_->standard_error->set_level(spdlog::level::trace);
}

Pipeline::~Pipeline() {
    close_file_output();
}

Pipeline::Opened Pipeline::open(const fs::path& log_directory, LoggingOptions options) {
    Opened opened{std::shared_ptr<Pipeline>(new Pipeline(std::move(options))), {}};
    Pipeline& pipeline = *opened.pipeline;

    const fs::path folder = log_directory / "runtime";
    std::optional<std::string> failure = prepare_file_folder(folder);
    std::shared_ptr<DailyFileSink> sink;
    if (!failure) {
        sink = std::make_shared<DailyFileSink>(folder);
        failure = sink->open_day(std::chrono::floor<std::chrono::days>(pipeline.clock_()));
    }
    if (!failure) {
        try {
            auto file = std::make_unique<FileOutput>(std::move(sink));
            std::unique_lock lock(pipeline.outputs_->file_mutex);
            pipeline.outputs_->file = std::move(file);
        } catch (const std::exception& error) {
            failure = std::string("failed to start the log writer thread: ") + error.what();
        }
    }
    if (failure) {
        pipeline.file_failure_ = std::move(failure);
    } else {
        opened.guards.push_back(LogWriterGuard(opened.pipeline));
    }
    return opened;
}

void Pipeline::close_file_output() {
    std::unique_ptr<FileOutput> file;
    {
        std::unique_lock lock(outputs_->file_mutex);
        file = std::move(outputs_->file);
    }
    file.reset();
}

bool Pipeline::enabled(std::string_view target, Level level) const {
    return filter_.enabled(target, level);
}

void Pipeline::emit(Level level, std::string_view target, std::string_view message, Fields fields) {
    if (!filter_.enabled(target, level)) return;
    const support::UtcTime now = clock_();
    std::string line = format_line(now, level, target, message, fields);
    const auto time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(now);
    const auto spdlog_level = to_spdlog(level);
    outputs_->standard_error->log(time, spdlog::source_loc{}, spdlog_level, line);
    std::shared_lock lock(outputs_->file_mutex);
    if (outputs_->file) {
        outputs_->file->queue(time, spdlog_level, std::move(line), level <= Level::Warn);
    }
}

// --- Installation -----------------------------------------------------------------------------

std::vector<LogWriterGuard> install_core_logging(const fs::path& log_directory) {
    return install_core_logging(log_directory, LoggingOptions{log_level_filter(), {}, nullptr});
}

std::vector<LogWriterGuard> install_core_logging(const fs::path& log_directory,
                                                 LoggingOptions options) {
    const LevelFilter filter = options.filter;
    Pipeline::Opened opened = Pipeline::open(log_directory, std::move(options));
    {
        std::lock_guard lock(install_mutex);
        if (installed_pipeline.load(std::memory_order_acquire) != nullptr) return {};
        // Kept for the life of the process; see installed_pipeline.
        installed_owner() = opened.pipeline;
        installed_pipeline.store(opened.pipeline.get(), std::memory_order_release);
    }

    // spdlog's stock default logger writes to standard output, which carries the protocol.
    try {
        auto bridge = std::make_shared<spdlog::logger>(
            "spdlog", std::make_shared<BridgeSink>(opened.pipeline.get()));
        const auto most = filter.most_verbose();
        bridge->set_level(most ? to_spdlog(*most) : spdlog::level::off);
        spdlog::set_default_logger(std::move(bridge));
    } catch (const std::exception&) {
        return {};
    }

    if (const auto& failure = opened.pipeline->file_failure()) {
        opened.pipeline->emit(Level::Error, kLoggingTarget, "runtime file logging is unavailable",
                              {{"category", "logging"}, {"error", *failure}});
    }
    return std::move(opened.guards);
}

}  // namespace kesto::agent::logging
