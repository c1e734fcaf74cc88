#include "kesto-agent/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "kesto-support/posix.h"
#include "kesto-support/rfc3339.h"
#include "kesto-support/testing/eventually.h"

namespace kesto::agent::logging {
namespace {

namespace fs = std::filesystem;

using Variables = std::map<std::string, std::string, std::less<>>;

support::UtcTime at(std::string_view text) {
    auto time = support::parse_rfc3339(text);
    EXPECT_TRUE(time) << text;
    return time ? *time : support::UtcTime{};
}

Environment environment_of(Variables variables,
                           std::optional<std::string> account_home = std::nullopt) {
    return Environment::fixed(std::move(variables), [account_home] { return account_home; });
}

std::vector<std::string> logging_lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- Directives -------------------------------------------------------------------------------

struct Expectation {
    const char* target;
    Level level;
    bool enabled;
};

struct DirectiveCase {
    const char* name;
    std::optional<std::string> value;  // KESTO_LOG_LEVEL; nothing when unset
    bool readable;
    std::vector<Expectation> expectations;
};

// Test names carry the case; its bytes would only clutter them.
void PrintTo(const DirectiveCase& c, std::ostream* out) {
    *out << c.name;
}

// What the "info" fallback lets through.
const std::vector<Expectation> kInfoEverywhere = {
    {"kesto_agent::app", Level::Error, true},       {"kesto_agent::app", Level::Warn, true},
    {"kesto_agent::app", Level::Info, true},        {"kesto_agent::app", Level::Debug, false},
    {"other_library", Level::Info, true},           {"other_library", Level::Debug, false},
    {"kesto_agent::transport", Level::Trace, false}};

class DirectiveTable : public ::testing::TestWithParam<DirectiveCase> {};

TEST_P(DirectiveTable, Filter) {
    const DirectiveCase& c = GetParam();
    if (c.value) {
        EXPECT_EQ(LevelFilter::parse(*c.value).has_value(), c.readable);
    }
    Variables variables;
    if (c.value) variables.emplace("KESTO_LOG_LEVEL", *c.value);
    const LevelFilter filter = log_level_filter(environment_of(variables));
    for (const Expectation& e : c.expectations) {
        EXPECT_EQ(filter.enabled(e.target, e.level), e.enabled)
            << e.target << " at " << level_name(e.level);
    }
}

INSTANTIATE_TEST_SUITE_P(
    KestoLogLevel, DirectiveTable,
    ::testing::Values(
        DirectiveCase{"Unset", std::nullopt, false, kInfoEverywhere},
        DirectiveCase{"Debug",
                      "debug",
                      true,
                      {{"kesto_agent::app", Level::Debug, true},
                       {"other_library", Level::Debug, true},
                       {"kesto_agent::app", Level::Trace, false}}},
        DirectiveCase{"LevelNameInCapitals", "TRACE", true, {{"x", Level::Trace, true}}},
        DirectiveCase{
            "Error", "error", true, {{"x", Level::Error, true}, {"x", Level::Warn, false}}},
        DirectiveCase{"PerTarget",
                      "warn,kesto_agent::transport=trace",
                      true,
                      {{"kesto_agent::transport", Level::Trace, true},
                       {"kesto_agent::transport::queue", Level::Trace, true},
                       {"kesto_agent::app", Level::Info, false},
                       {"kesto_agent::app", Level::Warn, true},
                       {"kesto_agent::transporter", Level::Info, false}}},
        DirectiveCase{"MostSpecificTargetWins",
                      "kesto_agent=debug,kesto_agent::app=error",
                      true,
                      {{"kesto_agent::app", Level::Warn, false},
                       {"kesto_agent::app", Level::Error, true},
                       {"kesto_agent::transport", Level::Debug, true},
                       {"kesto_agent", Level::Debug, true}}},
        DirectiveCase{"TargetOnlyLeavesOthersOut",
                      "kesto_agent=debug",
                      true,
                      {{"kesto_agent::app", Level::Debug, true},
                       {"kesto_agents", Level::Error, false},
                       {"other_library", Level::Error, false}}},
        DirectiveCase{"SpacesAndEmptyDirectives",
                      " info , kesto_agent::app = trace ,",
                      true,
                      {{"kesto_agent::app", Level::Trace, true},
                       {"other_library", Level::Info, true},
                       {"other_library", Level::Debug, false}}},
        DirectiveCase{
            "LaterDirectiveForSameTargetWins",
            "kesto_agent=trace,kesto_agent=warn",
            true,
            {{"kesto_agent::app", Level::Warn, true}, {"kesto_agent::app", Level::Info, false}}},
        DirectiveCase{"OneBadDirectiveSpoilsAll", "debug,kesto_agent=loud", false, kInfoEverywhere},
        DirectiveCase{"UnknownLevel", "verbose", false, kInfoEverywhere},
        DirectiveCase{"TargetWithoutLevel", "kesto_agent", false, kInfoEverywhere},
        DirectiveCase{"EmptyTarget", "=debug", false, kInfoEverywhere},
        DirectiveCase{"EmptyLevel", "kesto_agent=", false, kInfoEverywhere},
        DirectiveCase{"TwoEquals", "kesto_agent=debug=trace", false, kInfoEverywhere},
        DirectiveCase{"SpaceInsideTarget", "kesto agent=debug", false, kInfoEverywhere},
        DirectiveCase{"Empty", "", false, kInfoEverywhere},
        DirectiveCase{"OnlyCommas", " , ,", false, kInfoEverywhere},
        DirectiveCase{"NotUtf8", std::string("debug,kesto_agent=tr\xff"), false, kInfoEverywhere},
        DirectiveCase{"Utf8ButInvalidSurrogate", std::string("\xed\xa0\x80=debug"), false,
                      kInfoEverywhere}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LevelFilter, MostVerboseLevel) {
    EXPECT_EQ(LevelFilter::info().most_verbose(), Level::Info);
    EXPECT_EQ(LevelFilter::parse("error,kesto_agent::app=debug")->most_verbose(), Level::Debug);
    EXPECT_EQ(LevelFilter::parse("kesto_agent=warn")->most_verbose(), Level::Warn);
}

// --- Log directory ----------------------------------------------------------------------------

struct DirectoryCase {
    const char* name;
    Variables variables;
    std::optional<std::string> account_home;
    std::string directory;
};

// Test names carry the case; its bytes would only clutter them.
void PrintTo(const DirectoryCase& c, std::ostream* out) {
    *out << c.name;
}

class LogDirectoryTable : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(LogDirectoryTable, CoreLogDirectory) {
    const DirectoryCase& c = GetParam();
    EXPECT_EQ(core_log_directory(environment_of(c.variables, c.account_home)).string(),
              c.directory);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, LogDirectoryTable,
    ::testing::Values(
        DirectoryCase{"LogDir", {{"KESTO_LOG_DIR", "/var/k"}, {"HOME", "/h"}}, "/pw", "/var/k"},
        DirectoryCase{"RelativeLogDirUnchanged", {{"KESTO_LOG_DIR", "logs"}}, "/pw", "logs"},
        DirectoryCase{"EmptyLogDirIsUnset",
                      {{"KESTO_LOG_DIR", ""}, {"HOME", "/h"}},
                      "/pw",
                      "/h/.local/share/Kesto/logs/core"},
        DirectoryCase{
            "XdgDataHome", {{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/pw", "/d/Kesto/logs/core"},
        DirectoryCase{"SessionDirDoesNotMoveLogs",
                      {{"KESTO_SESSION_DIR", "/s"}, {"HOME", "/h"}},
                      "/pw",
                      "/h/.local/share/Kesto/logs/core"},
        DirectoryCase{"UserDatabase", {}, "/pw", "/pw/.local/share/Kesto/logs/core"},
        DirectoryCase{"NoHome", {{"TMPDIR", "/t"}}, std::nullopt, "/t/kesto/logs/core"},
        DirectoryCase{"NoHomeNoTmpdir", {}, std::nullopt, "/tmp/kesto/logs/core"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Line format ------------------------------------------------------------------------------

TEST(LogLineFormat, FieldsAndEscapes) {
    EXPECT_EQ(format_line(at("2025-01-31T12:34:56.789012345Z"), Level::Info, "kesto_agent::app",
                          "core observability initialized",
                          {{"category", "lifecycle"},
                           {"llm_logging", true},
                           {"process_id", 4242},
                           {"session_id", std::string("S-1")}}),
              "2025-01-31T12:34:56.789012Z  INFO kesto_agent::app: core observability "
              "initialized category=lifecycle llm_logging=true process_id=4242 session_id=S-1");

    EXPECT_EQ(format_line(at("2025-01-31T00:00:00Z"), Level::Error, "kesto_agent::logging",
                          "runtime file logging is unavailable",
                          {{"category", "logging"}, {"error", "Permission denied"}}),
              "2025-01-31T00:00:00.000000Z ERROR kesto_agent::logging: runtime file logging is "
              "unavailable category=logging error=\"Permission denied\"");

    // Whatever the texts hold, an event stays one line and a value cannot pose as another field.
    EXPECT_EQ(format_line(at("1999-12-31T23:59:59.000001Z"), Level::Warn, "kesto_agent::transport",
                          "two\nlines\x01", {{"error", "a \"b\"\\c\nd=e"}, {"empty", ""}}),
              "1999-12-31T23:59:59.000001Z  WARN kesto_agent::transport: two\\nlines\\u{01} "
              "error=\"a \\\"b\\\"\\\\c\\nd=e\" empty=\"\"");

    for (auto [level, text] :
         {std::tuple{Level::Debug, "DEBUG"}, std::tuple{Level::Trace, "TRACE"}}) {
        EXPECT_EQ(format_line(at("2025-01-31T00:00:00Z"), level, "t", "m", {}),
                  std::string("2025-01-31T00:00:00.000000Z ") + text + " t: m");
    }
}

// --- Pipeline ---------------------------------------------------------------------------------

// A clock the test moves by hand.
class ManualClock {
  public:
    explicit ManualClock(support::UtcTime start) : now_(std::make_shared<Now>(start)) {}
    void set(support::UtcTime time) { now_->store(time); }
    Clock clock() const {
        return [now = now_] { return now->load(); };
    }

  private:
    using Now = std::atomic<support::UtcTime>;
    std::shared_ptr<Now> now_;
};

class LogPipeline : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kesto-logging-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << support::errno_text(errno);
        dir_ = pattern;
        error_stream_ = std::tmpfile();
        ASSERT_NE(error_stream_, nullptr);
    }
    void TearDown() override {
        if (error_stream_ != nullptr) std::fclose(error_stream_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    LoggingOptions options(const ManualClock& clock, LevelFilter filter = LevelFilter::info()) {
        return LoggingOptions{std::move(filter), clock.clock(), error_stream_};
    }

    std::string standard_error() const {
        std::fflush(error_stream_);
        std::rewind(error_stream_);
        std::string text;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, error_stream_)) > 0;) {
            text.append(buffer, n);
        }
        return text;
    }

    std::set<std::string> runtime_files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_ / "logs" / "runtime")) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    static mode_t mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    // Creates the files in this order, each born strictly after the one before: the file system
    // stamps creation with the coarse clock, so wait (with a deadline) until that clock has moved.
    static void create_in_order(const fs::path& folder, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            const fs::path path = folder / name;
            std::ofstream(path) << name << '\n';
            struct statx info {};
            ASSERT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info), 0);
            const auto& born = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            for (;;) {
                struct timespec now {};
                ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
                if (now.tv_sec > born.tv_sec ||
                    (now.tv_sec == born.tv_sec && now.tv_nsec > born.tv_nsec)) {
                    break;
                }
                ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                std::this_thread::yield();
            }
        }
    }

    // The number of write calls the whole process has made so far.
    static std::uint64_t process_write_calls() {
        std::ifstream in("/proc/self/io");
        std::string name;
        std::uint64_t value = 0;
        while (in >> name >> value) {
            if (name == "syscw:") return value;
        }
        ADD_FAILURE() << "no syscw in /proc/self/io";
        return 0;
    }

    fs::path dir_;
    std::FILE* error_stream_ = nullptr;
};

TEST_F(LogPipeline, SameLinesOnStandardErrorAndInTheDailyFile) {
    ManualClock clock(at("2025-01-31T08:15:30.5Z"));
    auto opened = Pipeline::open(dir_ / "logs", options(clock));
    ASSERT_EQ(opened.guards.size(), 1U);
    EXPECT_FALSE(opened.pipeline->file_failure());

    opened.pipeline->emit(Level::Info, "kesto_agent::app", "kesto-agent starting",
                          {{"category", "lifecycle"}});
    opened.pipeline->emit(Level::Debug, "kesto_agent::app", "not shown at info",
                          {{"category", "lifecycle"}});
    clock.set(at("2025-01-31T08:15:31Z"));
    opened.pipeline->emit(Level::Warn, "kesto_agent::host_watchdog", "host lost",
                          {{"category", "lifecycle"}, {"process_id", 77}});
    opened.guards.clear();

    const std::string expected =
        "2025-01-31T08:15:30.500000Z  INFO kesto_agent::app: kesto-agent starting "
        "category=lifecycle\n"
        "2025-01-31T08:15:31.000000Z  WARN kesto_agent::host_watchdog: host lost "
        "category=lifecycle process_id=77\n";
    EXPECT_EQ(standard_error(), expected);
    const fs::path file = dir_ / "logs/runtime/runtime.2025-01-31.log";
    EXPECT_EQ(slurp(file), expected);
    EXPECT_EQ(mode_of(dir_ / "logs/runtime"), 0700U);
    EXPECT_EQ(mode_of(file), 0600U);
}

TEST_F(LogPipeline, DebugFilterReachesBothOutputs) {
    ManualClock clock(at("2025-01-31T08:00:00Z"));
    auto opened = Pipeline::open(dir_ / "logs", options(clock, *LevelFilter::parse("debug")));
    opened.pipeline->emit(Level::Debug, "kesto_agent::app", "detail", {{"category", "rpc"}});
    opened.guards.clear();
    const std::string line =
        "2025-01-31T08:00:00.000000Z DEBUG kesto_agent::app: detail category=rpc\n";
    EXPECT_EQ(standard_error(), line);
    EXPECT_EQ(slurp(dir_ / "logs/runtime/runtime.2025-01-31.log"), line);
}

// The writer gathers a burst before it writes, but a burst that ends is written without waiting
// for the release of the output, and a second burst after a pause as well.
TEST_F(LogPipeline, LinesReachTheFileWhileTheOutputIsHeld) {
    ManualClock clock(at("2025-01-31T08:00:00Z"));
    auto opened = Pipeline::open(dir_ / "logs", options(clock, LevelFilter::info()));
    const fs::path file = dir_ / "logs/runtime/runtime.2025-01-31.log";
    const auto emit_burst = [&](int first, int count) {
        for (int n = first; n < first + count; ++n) {
            opened.pipeline->emit(Level::Info, "kesto_agent::app", "line",
                                  {{"category", "test"}, {"n", n}});
        }
    };
    emit_burst(0, 3);
    ASSERT_TRUE(
        support::testing::eventually([&] { return logging_lines_of(slurp(file)).size() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    emit_burst(3, 2000);
    ASSERT_TRUE(
        support::testing::eventually([&] { return logging_lines_of(slurp(file)).size() == 2003; }));
    const auto lines = logging_lines_of(slurp(file));
    for (int n = 0; n < 2003; ++n) {
        ASSERT_TRUE(lines[static_cast<std::size_t>(n)].ends_with(" n=" + std::to_string(n)))
            << lines[static_cast<std::size_t>(n)];
    }
    opened.guards.clear();
}

// No waiting for the writer: the file must already hold the urgent line and every line before it.
TEST_F(LogPipeline, WarningsAndErrorsAreInTheFileWhenTheCallReturns) {
    struct Case {
        Level level;
        const char* day;
        const char* line;
    };
    const Case cases[] = {
        {Level::Warn, "2025-01-31", "2025-01-31T08:00:00.000000Z  WARN t: urgent category=test"},
        {Level::Error, "2025-02-01", "2025-02-01T08:00:00.000000Z ERROR t: urgent category=test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(level_name(c.level));
        ManualClock clock(at(std::string(c.day) + "T08:00:00Z"));
        auto opened = Pipeline::open(dir_ / "logs", options(clock));
        ASSERT_EQ(opened.guards.size(), 1U);
        for (int n = 0; n < 3; ++n) {
            opened.pipeline->emit(Level::Info, "t", "before", {{"category", "test"}, {"n", n}});
        }
        opened.pipeline->emit(c.level, "t", "urgent", {{"category", "test"}});
        const auto lines = logging_lines_of(
            slurp(dir_ / "logs/runtime" / ("runtime." + std::string(c.day) + ".log")));
        ASSERT_EQ(lines.size(), 4U);
        EXPECT_TRUE(lines[0].ends_with("before category=test n=0")) << lines[0];
        EXPECT_TRUE(lines[2].ends_with("before category=test n=2")) << lines[2];
        EXPECT_EQ(lines[3], c.line);
        opened.guards.clear();
    }
}

// Lines are gathered and written in batches, not one write per line. Standard error goes to
// memory here, so that every write call counted is one of the file output's.
TEST_F(LogPipeline, ABurstOfLinesTakesFewWrites) {
    char* memory = nullptr;
    std::size_t memory_size = 0;
    std::FILE* in_memory = ::open_memstream(&memory, &memory_size);
    ASSERT_NE(in_memory, nullptr);
    ManualClock clock(at("2025-01-31T08:00:00Z"));
    auto opened = Pipeline::open(dir_ / "logs",
                                 LoggingOptions{LevelFilter::info(), clock.clock(), in_memory});
    ASSERT_EQ(opened.guards.size(), 1U);
    constexpr int kLines = 4000;
    const std::uint64_t before = process_write_calls();
    for (int n = 0; n < kLines; ++n) {
        opened.pipeline->emit(Level::Info, "t", "line", {{"category", "test"}, {"n", n}});
    }
    opened.guards.clear();
    const std::uint64_t writes = process_write_calls() - before;
    std::fclose(in_memory);
    std::free(memory);

    EXPECT_EQ(logging_lines_of(slurp(dir_ / "logs/runtime/runtime.2025-01-31.log")).size(),
              static_cast<std::size_t>(kLines));
    // A batch is at most the queue's gathering size, or a pause's worth of lines.
    EXPECT_LE(writes, 40U);
}

TEST_F(LogPipeline, EachEventGoesToTheFileOfItsUtcDay) {
    ManualClock clock(at("2025-01-31T23:59:59.999999Z"));
    auto opened = Pipeline::open(dir_ / "logs", options(clock));
    opened.pipeline->emit(Level::Info, "t", "before midnight", {{"category", "lifecycle"}});
    clock.set(at("2025-02-01T00:00:00Z"));
    opened.pipeline->emit(Level::Info, "t", "after midnight", {{"category", "lifecycle"}});
    // An offset in the source time changes nothing: days are UTC days.
    clock.set(at("2025-02-01T01:30:00+02:00"));
    opened.pipeline->emit(Level::Info, "t", "late on the 31st in UTC", {{"category", "lifecycle"}});
    opened.guards.clear();

    EXPECT_EQ(runtime_files(),
              (std::set<std::string>{"runtime.2025-01-31.log", "runtime.2025-02-01.log"}));
    const auto first = logging_lines_of(slurp(dir_ / "logs/runtime/runtime.2025-01-31.log"));
    const auto second = logging_lines_of(slurp(dir_ / "logs/runtime/runtime.2025-02-01.log"));
    ASSERT_EQ(first.size(), 2U);
    EXPECT_TRUE(first[0].ends_with("t: before midnight category=lifecycle"));
    EXPECT_TRUE(first[1].starts_with("2025-01-31T23:30:00.000000Z"));
    ASSERT_EQ(second.size(), 1U);
    EXPECT_EQ(second[0], "2025-02-01T00:00:00.000000Z  INFO t: after midnight category=lifecycle");
}

TEST_F(LogPipeline, PruningKeepsTheFourteenNewestByCreationTime) {
    struct Case {
        const char* name;
        std::vector<std::string> created;  // oldest first
        std::set<std::string> removed;
    };
    // Creation order runs against name order, so pruning by name would pick the wrong files.
    std::vector<std::string> fifteen;
    for (int day = 15; day >= 1; --day) {
        char name[40];
        std::snprintf(name, sizeof name, "runtime.2025-01-%02d.log", day);
        fifteen.push_back(name);
    }
    std::vector<std::string> today_first = {"runtime.2025-03-01.log"};
    today_first.insert(today_first.end(), fifteen.begin() + 1, fifteen.end());
    const std::vector<Case> cases = {
        {"fifteen old files", fifteen, {"runtime.2025-01-15.log", "runtime.2025-01-14.log"}},
        {"today's file is the oldest", today_first, {"runtime.2025-01-14.log"}},
        {"thirteen old files", std::vector<std::string>(fifteen.begin() + 2, fifteen.end()), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / "logs" / "runtime";
        fs::remove_all(dir_ / "logs");
        fs::create_directories(folder);
        create_in_order(folder, c.created);
        std::ofstream(folder / "notes.txt") << "not a log";
        fs::create_directory(folder / "runtime.folder.log");

        ManualClock clock(at("2025-03-01T10:00:00Z"));
        auto opened = Pipeline::open(dir_ / "logs", options(clock));
        ASSERT_EQ(opened.guards.size(), 1U);
        opened.guards.clear();

        std::set<std::string> expected(c.created.begin(), c.created.end());
        for (const auto& name : c.removed) expected.erase(name);
        expected.insert({"runtime.2025-03-01.log", "notes.txt", "runtime.folder.log"});
        EXPECT_EQ(runtime_files(), expected);
    }
}

TEST_F(LogPipeline, PruningHappensAgainAtTheDailyChange) {
    const fs::path folder = dir_ / "logs" / "runtime";
    fs::create_directories(folder);
    std::vector<std::string> old;
    for (int day = 1; day <= 13; ++day) {
        char name[40];
        std::snprintf(name, sizeof name, "runtime.2025-01-%02d.log", day);
        old.push_back(name);
    }
    create_in_order(folder, old);

    ManualClock clock(at("2025-03-01T23:00:00Z"));
    auto opened = Pipeline::open(dir_ / "logs", options(clock));
    clock.set(at("2025-03-02T00:00:01Z"));
    opened.pipeline->emit(Level::Info, "t", "next day", {{"category", "lifecycle"}});
    opened.guards.clear();

    const auto files = runtime_files();
    EXPECT_EQ(files.size(), 14U);
    EXPECT_FALSE(files.contains("runtime.2025-01-01.log"));
    EXPECT_TRUE(files.contains("runtime.2025-03-01.log"));
    EXPECT_TRUE(files.contains("runtime.2025-03-02.log"));
}

TEST_F(LogPipeline, UnusableFolderLeavesStandardErrorOnly) {
    std::ofstream(dir_ / "file") << "in the way";
    ManualClock clock(at("2025-01-31T00:00:00Z"));
    auto opened = Pipeline::open(dir_ / "file" / "logs", options(clock));
    EXPECT_TRUE(opened.guards.empty());
    EXPECT_EQ(opened.pipeline->file_failure(), std::system_category().message(ENOTDIR));

    opened.pipeline->emit(Level::Info, "t", "still written", {{"category", "lifecycle"}});
    EXPECT_EQ(standard_error(),
              "2025-01-31T00:00:00.000000Z  INFO t: still written category=lifecycle\n");
}

TEST_F(LogPipeline, UnopenableFileNamesWhatFailed) {
    const fs::path folder = dir_ / "logs" / "runtime";
    fs::create_directories(folder / "runtime.2025-01-31.log");  // a folder where the file belongs
    ManualClock clock(at("2025-01-31T00:00:00Z"));
    auto opened = Pipeline::open(dir_ / "logs", options(clock));
    EXPECT_TRUE(opened.guards.empty());
    EXPECT_EQ(opened.pipeline->file_failure(), "failed to create the log file " +
                                                   (folder / "runtime.2025-01-31.log").string() +
                                                   ": " + std::system_category().message(EISDIR));
}

TEST_F(LogPipeline, ExistingFolderIsMadePrivate) {
    const fs::path folder = dir_ / "logs" / "runtime";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ManualClock clock(at("2025-01-31T00:00:00Z"));
    auto opened = Pipeline::open(dir_ / "logs", options(clock));
    EXPECT_EQ(opened.guards.size(), 1U);
    EXPECT_EQ(mode_of(folder), 0700U);
}

TEST_F(LogPipeline, ReleasingTheGuardWritesEveryQueuedLine) {
    ManualClock clock(at("2025-01-31T00:00:00Z"));
    auto opened = Pipeline::open(dir_ / "logs", options(clock));
    constexpr int kThreads = 4;
    constexpr int kLines = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kLines; ++n) {
                opened.pipeline->emit(Level::Info, "kesto_agent::test", "line",
                                      {{"category", "test"}, {"thread", t}, {"n", n}});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    opened.guards.clear();
    // After release the file output is gone; standard error goes on.
    opened.pipeline->emit(Level::Info, "kesto_agent::test", "after", {{"category", "test"}});

    const auto lines = logging_lines_of(slurp(dir_ / "logs/runtime/runtime.2025-01-31.log"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        int t = -1;
        int n = -1;
        ASSERT_EQ(std::sscanf(line.c_str(),
                              "2025-01-31T00:00:00.000000Z  INFO kesto_agent::test: line "
                              "category=test thread=%d n=%d",
                              &t, &n),
                  2)
            << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(n, next[t]++);
    }
    EXPECT_EQ(logging_lines_of(standard_error()).size(),
              static_cast<std::size_t>(kThreads * kLines + 1));
}

// --- Process-wide installation (each in a child process of its own) ----------------------------

class CoreLoggingDeathTest : public LogPipeline {};

TEST_F(CoreLoggingDeathTest, UnusableFilesAreReportedOnStandardError) {
    std::ofstream(dir_ / "file") << "in the way";
    const fs::path log_directory = dir_ / "file" / "logs";
    EXPECT_EXIT(
        {
            ManualClock clock(at("2025-01-31T12:00:00Z"));
            auto guards = install_core_logging(log_directory,
                                               LoggingOptions{LevelFilter::info(), clock.clock()});
            log::info("kesto_agent::app", "kesto-agent starting", {{"category", "lifecycle"}});
            std::_Exit(guards.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "2025-01-31T12:00:00\\.000000Z ERROR kesto_agent::logging: runtime file logging is "
        "unavailable category=logging error=\"" +
            std::system_category().message(ENOTDIR) +
            "\"\n2025-01-31T12:00:00\\.000000Z  INFO kesto_agent::app: kesto-agent starting "
            "category=lifecycle\n");
}

TEST_F(CoreLoggingDeathTest, InstalledOnceWithLibraryRecordsForwarded) {
    const fs::path log_directory = dir_ / "logs";
    const fs::path second_directory = dir_ / "second";
    EXPECT_EXIT(
        {
            int failures = 0;
            ManualClock clock(at("2025-01-31T12:00:00Z"));
            auto guards = install_core_logging(log_directory,
                                               LoggingOptions{LevelFilter::info(), clock.clock()});
            if (guards.size() != 1) failures |= 1;
            log::info("kesto_agent::app", "kesto-agent starting", {{"category", "lifecycle"}});
            log::debug("kesto_agent::app", "not shown", {{"category", "lifecycle"}});
            spdlog::info("from a library {}", 7);
            spdlog::debug("library detail");
            auto again = install_core_logging(second_directory,
                                              LoggingOptions{LevelFilter::info(), clock.clock()});
            if (!again.empty()) failures |= 2;
            log::warn("kesto_agent::app", "still the first", {{"category", "lifecycle"}});
            guards.clear();
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "kesto-agent starting category=lifecycle");

    EXPECT_EQ(slurp(log_directory / "runtime/runtime.2025-01-31.log"),
              "2025-01-31T12:00:00.000000Z  INFO kesto_agent::app: kesto-agent starting "
              "category=lifecycle\n"
              "2025-01-31T12:00:00.000000Z  INFO spdlog: from a library 7\n"
              "2025-01-31T12:00:00.000000Z  WARN kesto_agent::app: still the first "
              "category=lifecycle\n");
    EXPECT_EQ(slurp(second_directory / "runtime/runtime.2025-01-31.log"), "");
}

}  // namespace
}  // namespace kesto::agent::logging
