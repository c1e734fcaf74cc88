#include "kesto-agent/llm_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kesto-agent/logging.h"
#include "kesto-support/files.h"
#include "kesto-support/json_reader.h"
#include "kesto-support/posix.h"

namespace kesto::agent {
namespace {

namespace fs = std::filesystem;
using Result = support::Expected<void, std::string>;

constexpr const char* kStamp = "2025-01-31T12:00:00.123+00:00";

support::UtcTime fixed_time() {
    return *support::parse_rfc3339("2025-01-31T12:00:00.123Z");
}

protocol::LlmLogTrace trace_for(std::string session_id, std::string workspace_id = "w1") {
    protocol::LlmLogTrace trace;
    trace.provider_id = "p";
    trace.workspace_id = std::move(workspace_id);
    trace.session_id = std::move(session_id);
    trace.run_id = "r1";
    trace.request_id = "q1";
    trace.turn = 3;
    return trace;
}

LlmLogRecord request_in(const std::string& session_id, nlohmann::json payload = {{"model", "m"}}) {
    return LlmLogRequest{trace_for(session_id), std::move(payload)};
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> log_lines_of(const fs::path& path) {
    const std::string text = read_text(path);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << path;
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1) {
        lines.push_back(text.substr(start, feed - start));
    }
    return lines;
}

std::vector<std::uint64_t> sequences_of(const fs::path& path) {
    std::vector<std::uint64_t> sequences;
    for (const auto& line : log_lines_of(path)) {
        auto parsed = support::parse_json(line);
        EXPECT_TRUE(parsed.has_value()) << line;
        if (parsed) sequences.push_back(parsed->at("sequence").get<std::uint64_t>());
    }
    return sequences;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

LlmLogOptions segment_limit(std::uint64_t bytes) {
    LlmLogOptions options;
    options.segment_bytes = bytes;
    return options;
}

LlmLogOptions record_limit(std::size_t bytes) {
    LlmLogOptions options;
    options.record_bytes = bytes;
    return options;
}

std::string outcome(const Result& result) {
    return result ? "ok" : result.error();
}

// A minimal stored line: what validation reads of a segment's first and last lines.
std::string stored(std::string_view sequence) {
    return "{\"schemaVersion\":\"2\",\"sequence\":" + std::string(sequence) + "}\n";
}

class LlmLog : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kesto-llm-log-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << support::errno_text(errno);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The store's layout, computed only, as the session repository does.
    SessionDirectoryResolver resolver() const {
        return [root = root_](
                   const std::string& workspace_id,
                   const std::string& session_id) -> support::Expected<fs::path, std::string> {
            if (workspace_id.empty())
                return support::unexpected(std::string("invalid workspace id"));
            return root / workspace_id / "sessions" / session_id;
        };
    }

    fs::path session(const std::string& session_id, const std::string& workspace_id = "w1") {
        const fs::path directory = root_ / workspace_id / "sessions" / session_id;
        EXPECT_TRUE(support::create_private_directories(directory).has_value());
        return directory;
    }

    std::shared_ptr<SessionLlmLog> writer(LlmLogOptions options = {}) const {
        if (!options.clock) options.clock = fixed_time;
        return SessionLlmLog::create(resolver(), std::move(options));
    }

    // The length of one line (line feed included) of `record` written as sequence 1, measured in
    // a workspace whose identifier is as long as "w1".
    std::uint64_t line_length(LlmLogRecord record) {
        const std::string probe = "p" + std::to_string(probes_++);
        std::string session_id;
        std::visit(
            [&](auto& r) {
                r.trace.workspace_id = probe;
                session_id = r.trace.session_id;
            },
            record);
        const fs::path directory = session(session_id, probe);
        EXPECT_EQ(outcome(writer()->record(std::move(record))), "ok");
        return fs::file_size(directory / "llm.jsonl");
    }

    fs::path root_;
    int probes_ = 0;
};

TEST_F(LlmLog, LinesAreCompactSortedAndNumbered) {
    const fs::path directory = session("s1");
    const mode_t previous = ::umask(0);
    auto log = writer();
    EXPECT_TRUE(log->enabled());
    EXPECT_EQ(outcome(log->record(request_in(
                  "s1", {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}))),
              "ok");
    ::umask(previous);

    protocol::LlmLogTrace child = trace_for("s1");
    child.parent_run_id = "r0";
    EXPECT_EQ(outcome(log->record(LlmLogResponse{child, "error", nlohmann::json{{"partial", true}},
                                                 nlohmann::json{{"message", "overloaded"}}})),
              "ok");
    EXPECT_EQ(
        outcome(log->record(LlmLogResponse{trace_for("s1"), "ok", std::nullopt, std::nullopt})),
        "ok");

    const std::string trace =
        R"({"providerId":"p","requestId":"q1","runId":"r1","sessionId":"s1","turn":3,"workspaceId":"w1"})";
    const std::string child_trace =
        R"({"parentRunId":"r0","providerId":"p","requestId":"q1","runId":"r1","sessionId":"s1","turn":3,"workspaceId":"w1"})";
    EXPECT_EQ(
        read_text(directory / "llm.jsonl"),
        std::string(R"({"payload":{"messages":[{"content":"hi","role":"user"}],"model":"m"},)") +
            R"("schemaVersion":"2","sequence":1,"timestamp":")" + kStamp + R"(","trace":)" + trace +
            R"(,"type":"request"})" + "\n" +
            R"({"error":{"message":"overloaded"},"payload":{"partial":true},"schemaVersion":"2",)" +
            R"("sequence":2,"status":"error","timestamp":")" + kStamp + R"(","trace":)" +
            child_trace + R"(,"type":"response"})" + "\n" +
            R"({"schemaVersion":"2","sequence":3,"status":"ok","timestamp":")" + kStamp +
            R"(","trace":)" + trace + R"(,"type":"response"})" + "\n");
    EXPECT_EQ(mode_of(directory / "llm.jsonl"), 0600U) << "created under umask 0";
    EXPECT_EQ(mode_of(directory), 0700U);
}

TEST_F(LlmLog, SequenceContinuesInALaterProcess) {
    const fs::path directory = session("s1");
    EXPECT_EQ(outcome(writer()->record(request_in("s1"))), "ok");
    EXPECT_EQ(outcome(writer()->record(request_in("s1"))), "ok");
    ASSERT_EQ(::chmod((directory / "llm.jsonl").c_str(), 0644), 0);

    auto later = writer();
    EXPECT_EQ(outcome(later->record(request_in("s1"))), "ok");
    EXPECT_EQ(outcome(later->record(request_in("s1"))), "ok");
    EXPECT_EQ(sequences_of(directory / "llm.jsonl"), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(mode_of(directory / "llm.jsonl"), 0600U) << "made private again on first use";
}

TEST_F(LlmLog, EmptySegmentFollowsTheLastArchive) {
    const fs::path directory = session("s1");
    write_text(directory / "llm-1-10.jsonl", stored("1"));
    write_text(directory / "llm-+11-20.jsonl", stored("11"));
    // Names that are not archives, some of which would break the chain if they were read.
    for (const char* foreign : {"llm-0-5.jsonl", "llm-30-25.jsonl", "llm-a-b.jsonl", "llm-7.jsonl",
                                "llm-21-22.json", "notes.txt", "llm-\xff-1.jsonl"}) {
        write_text(directory / foreign, "x");
    }
    write_text(directory / "llm.jsonl", "");
    EXPECT_EQ(outcome(writer()->record(request_in("s1"))), "ok");
    EXPECT_EQ(sequences_of(directory / "llm.jsonl"), (std::vector<std::uint64_t>{21}));
}

TEST_F(LlmLog, PartialTailIsCutOffBeforeTheNextRecord) {
    const fs::path directory = session("s1");
    write_text(directory / "llm.jsonl",
               stored("4") + stored("5") + R"({"schemaVersion":"2","sequence":6,"pay)");
    write_text(directory / "llm-1-3.jsonl", stored("1"));
    EXPECT_EQ(outcome(writer()->record(request_in("s1"))), "ok");
    const auto lines = log_lines_of(directory / "llm.jsonl");
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0] + "\n" + lines[1] + "\n", stored("4") + stored("5"));
    EXPECT_EQ(support::parse_json(lines[2])->at("sequence"), 6);
}

TEST_F(LlmLog, RepairIsReportedOnce) {
    const fs::path directory = session("s1");
    const fs::path logs = root_ / "logs";
    write_text(directory / "llm.jsonl", stored("1") + "{\"sche");
    EXPECT_EXIT(
        {
            auto guards = log::install_core_logging(logs);
            auto log = writer();
            const bool written = log->record(request_in("s1")).has_value() &&
                                 log->record(request_in("s1")).has_value();
            guards.clear();
            std::_Exit(written ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::string events;
    for (const auto& entry : fs::directory_iterator(logs / "runtime"))
        events += read_text(entry.path());
    const std::string warning =
        "WARN kesto_agent::llm_log: repaired a partial session LLM log tail category=llm_log "
        "workspace_id=w1 session_id=s1\n";
    const auto first = events.find(warning);
    EXPECT_NE(first, std::string::npos) << events;
    EXPECT_EQ(events.find(warning, first + 1), std::string::npos) << events;
    EXPECT_EQ(sequences_of(directory / "llm.jsonl"), (std::vector<std::uint64_t>{1, 2, 3}));
}

struct OpenCase {
    const char* name;
    std::function<void(const fs::path& directory)> prepare;
    std::string error;  // the whole text, or its start when `prefix`
    bool prefix = false;
};

void PrintTo(const OpenCase& c, std::ostream* out) {
    *out << c.name;
}

class LlmLogOpen : public LlmLog, public ::testing::WithParamInterface<OpenCase> {};

// Every record of the session fails the same way, and the segment is left as it was.
TEST_P(LlmLogOpen, RefusesTheSession) {
    const OpenCase& c = GetParam();
    const fs::path directory = session("s1");
    c.prepare(directory);
    const fs::path active = directory / "llm.jsonl";
    struct stat info {};
    const bool regular = ::lstat(active.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    const std::string before = regular ? read_text(active) : "";

    auto log = writer();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Result result = log->record(request_in("s1"));
        ASSERT_FALSE(result.has_value()) << "attempt " << attempt;
        if (c.prefix) {
            EXPECT_EQ(result.error().substr(0, c.error.size()), c.error) << result.error();
            EXPECT_GT(result.error().size(), c.error.size());
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
    }
    if (regular) {
        EXPECT_EQ(read_text(active), before);
    }
}

void segment(const fs::path& directory, std::string_view text) {
    write_text(directory / "llm.jsonl", text);
}

INSTANTIATE_TEST_SUITE_P(
    Validation, LlmLogOpen,
    ::testing::Values(
        OpenCase{"TailNotJson", [](const fs::path& d) { segment(d, stored("1") + "not json\n"); },
                 "session LLM log tail is invalid: ", true},
        OpenCase{"HeadNotJson",
                 [](const fs::path& d) { segment(d, "{\"schemaVersion\":\n" + stored("2")); },
                 "session LLM log head is invalid: ", true},
        OpenCase{"SchemaNumber",
                 [](const fs::path& d) { segment(d, "{\"schemaVersion\":2,\"sequence\":1}\n"); },
                 "session LLM log schema version is invalid"},
        OpenCase{"TailWithoutSchema",
                 [](const fs::path& d) { segment(d, stored("1") + "{\"sequence\":2}\n"); },
                 "session LLM log schema version is invalid"},
        OpenCase{"LineNotAnObject", [](const fs::path& d) { segment(d, stored("1") + "[2]\n"); },
                 "session LLM log schema version is invalid"},
        OpenCase{"FirstSequenceZero",
                 [](const fs::path& d) { segment(d, stored("0") + stored("2")); },
                 "session LLM log first sequence is invalid"},
        OpenCase{"LastSequenceText",
                 [](const fs::path& d) { segment(d, stored("1") + stored("\"2\"")); },
                 "session LLM log sequence is invalid"},
        OpenCase{"LastSequenceNegative",
                 [](const fs::path& d) { segment(d, stored("1") + stored("-2")); },
                 "session LLM log sequence is invalid"},
        OpenCase{"LastSequenceFraction",
                 [](const fs::path& d) { segment(d, stored("1") + stored("2.5")); },
                 "session LLM log sequence is invalid"},
        OpenCase{
            "LastSequenceIsTheLargest",
            [](const fs::path& d) { segment(d, stored("1") + stored("18446744073709551615")); },
            "session LLM log sequence is exhausted"},
        OpenCase{
            "NextSequenceWouldBeTheLargest",
            [](const fs::path& d) { segment(d, stored("1") + stored("18446744073709551614")); },
            "session LLM log sequence is exhausted"},
        OpenCase{"ArchiveEndsAtTheLargest",
                 [](const fs::path& d) {
                     write_text(d / "llm-1-18446744073709551615.jsonl", stored("1"));
                 },
                 "session LLM log sequence is exhausted"},
        OpenCase{"SegmentDoesNotStartAtOne", [](const fs::path& d) { segment(d, stored("5")); },
                 "session LLM log segment sequence is discontinuous"},
        OpenCase{"SegmentDoesNotFollowArchives",
                 [](const fs::path& d) {
                     write_text(d / "llm-1-10.jsonl", stored("1"));
                     segment(d, stored("12"));
                 },
                 "session LLM log segment sequence is discontinuous"},
        OpenCase{"ArchivesWithAGap",
                 [](const fs::path& d) {
                     write_text(d / "llm-1-10.jsonl", stored("1"));
                     write_text(d / "llm-12-20.jsonl", stored("12"));
                 },
                 "session LLM log archives are discontinuous"},
        OpenCase{"ArchiveIsAFolder",
                 [](const fs::path& d) { fs::create_directory(d / "llm-1-3.jsonl"); },
                 "session LLM log archive is not a regular file"},
        OpenCase{"SegmentIsAFolder",
                 [](const fs::path& d) { fs::create_directory(d / "llm.jsonl"); },
                 "session LLM log path is not a regular file"},
        OpenCase{"SegmentIsALink",
                 [](const fs::path& d) {
                     write_text(d / "elsewhere.jsonl", "");
                     fs::create_symlink(d / "elsewhere.jsonl", d / "llm.jsonl");
                 },
                 "session LLM log path is not a regular file"},
        OpenCase{"SessionDirectoryIsALink",
                 [](const fs::path& d) {
                     const fs::path real = d.parent_path() / "real";
                     fs::rename(d, real);
                     fs::create_directory_symlink(real, d);
                 },
                 "session LLM log parent is not a real directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LlmLog, MissingSessionDirectoryIsNotCreated) {
    const fs::path directory = root_ / "w1" / "sessions" / "absent";
    const Result result = writer()->record(request_in("absent"));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(std::system_category().message(ENOENT)), std::string::npos)
        << result.error();
    EXPECT_FALSE(fs::exists(directory));
}

TEST_F(LlmLog, SessionStoreErrorIsReturned) {
    LlmLogRequest request{trace_for("s1", ""), nlohmann::json::object()};
    EXPECT_EQ(outcome(writer()->record(request)), "invalid workspace id");
}

struct ReplaceCase {
    const char* name;
    std::function<void(const fs::path& directory)> replace;
    std::string error;  // empty: the system's text for a missing file
};

void PrintTo(const ReplaceCase& c, std::ostream* out) {
    *out << c.name;
}

class LlmLogReplaced : public LlmLog, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(LlmLogReplaced, LaterRecordsFail) {
    const ReplaceCase& c = GetParam();
    const fs::path directory = session("s1");
    auto log = writer();
    ASSERT_EQ(outcome(log->record(request_in("s1"))), "ok");
    c.replace(directory);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Result result = log->record(request_in("s1"));
        ASSERT_FALSE(result.has_value());
        if (c.error.empty()) {
            EXPECT_NE(result.error().find(std::system_category().message(ENOENT)),
                      std::string::npos)
                << result.error();
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

const std::string kPathReplaced = "session LLM log path was replaced while the Core was running";
const std::string kParentReplaced =
    "session LLM log parent was replaced while the Core was running";

INSTANTIATE_TEST_SUITE_P(
    WhileRunning, LlmLogReplaced,
    ::testing::Values(
        ReplaceCase{"SegmentBecomesALink",
                    [](const fs::path& d) {
                        fs::rename(d / "llm.jsonl", d / "moved.jsonl");
                        fs::create_symlink(d / "moved.jsonl", d / "llm.jsonl");
                    },
                    kPathReplaced},
        ReplaceCase{"SegmentReplacedByAnotherFile",
                    [](const fs::path& d) {
                        fs::copy_file(d / "llm.jsonl", d / "copy.jsonl");
                        fs::rename(d / "copy.jsonl", d / "llm.jsonl");
                    },
                    kPathReplaced},
        ReplaceCase{"SegmentMovedAway",
                    [](const fs::path& d) { fs::rename(d / "llm.jsonl", d / "moved.jsonl"); }, ""},
        ReplaceCase{"DirectoryReplaced",
                    [](const fs::path& d) {
                        fs::rename(d, d.parent_path() / "old");
                        fs::create_directory(d);
                        fs::copy_file(d.parent_path() / "old" / "llm.jsonl", d / "llm.jsonl");
                    },
                    kParentReplaced},
        ReplaceCase{"DirectoryBecomesALink",
                    [](const fs::path& d) {
                        fs::rename(d, d.parent_path() / "old");
                        fs::create_directory_symlink(d.parent_path() / "old", d);
                    },
                    kParentReplaced}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LlmLog, RotatesWhenTheLineWouldPassTheSegmentLimit) {
    const std::uint64_t line = line_length(request_in("s1"));
    const fs::path directory = session("s1");
    auto log = writer(segment_limit(2 * line));
    ASSERT_EQ(outcome(log->record(request_in("s1"))), "ok");
    ASSERT_EQ(outcome(log->record(request_in("s1"))), "ok");
    EXPECT_EQ(fs::file_size(directory / "llm.jsonl"), 2 * line) << "exactly at the limit";
    EXPECT_EQ(names_in(directory), (std::set<std::string>{"llm.jsonl"}));

    ASSERT_EQ(outcome(log->record(request_in("s1"))), "ok");
    EXPECT_EQ(names_in(directory), (std::set<std::string>{"llm.jsonl", "llm-1-2.jsonl"}));
    EXPECT_EQ(sequences_of(directory / "llm-1-2.jsonl"), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(sequences_of(directory / "llm.jsonl"), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(mode_of(directory / "llm.jsonl"), 0600U);
    EXPECT_EQ(mode_of(directory / "llm-1-2.jsonl"), 0600U);

    // A later process finds the new segment's first sequence after the archive.
    EXPECT_EQ(outcome(writer()->record(request_in("s1"))), "ok");
    EXPECT_EQ(sequences_of(directory / "llm.jsonl"), (std::vector<std::uint64_t>{3, 4}));
}

TEST_F(LlmLog, RotatesAtThirtyTwoMebibytes) {
    const std::uint64_t line = line_length(request_in("s1"));
    const fs::path directory = session("s1");
    // A segment that the next line fills exactly; lines between the first and the last are not
    // examined, so one long filler line will do.
    const std::string head = stored("1");
    const std::string tail = stored("2");
    const std::uint64_t filler = kLlmLogSegmentLimit - line - head.size() - tail.size();
    segment(directory, head + std::string(filler - 1, 'x') + "\n" + tail);

    auto log = writer();
    ASSERT_EQ(outcome(log->record(request_in("s1"))), "ok");
    EXPECT_EQ(fs::file_size(directory / "llm.jsonl"), kLlmLogSegmentLimit);
    EXPECT_EQ(names_in(directory), (std::set<std::string>{"llm.jsonl"}));

    ASSERT_EQ(outcome(log->record(request_in("s1"))), "ok");
    EXPECT_EQ(names_in(directory), (std::set<std::string>{"llm.jsonl", "llm-1-3.jsonl"}));
    EXPECT_EQ(fs::file_size(directory / "llm-1-3.jsonl"), kLlmLogSegmentLimit);
    EXPECT_EQ(sequences_of(directory / "llm.jsonl"), (std::vector<std::uint64_t>{4}));
}

TEST_F(LlmLog, KeepsTheNewestEightArchives) {
    const fs::path directory = session("s1");
    auto log = writer(segment_limit(1));  // every non-empty segment is full
    for (int i = 0; i < 10; ++i) ASSERT_EQ(outcome(log->record(request_in("s1"))), "ok") << i;
    std::set<std::string> expected = {"llm.jsonl"};
    for (int i = 2; i <= 9; ++i)
        expected.insert("llm-" + std::to_string(i) + "-" + std::to_string(i) + ".jsonl");
    EXPECT_EQ(names_in(directory), expected);
    EXPECT_EQ(sequences_of(directory / "llm.jsonl"), (std::vector<std::uint64_t>{10}));
    EXPECT_EQ(sequences_of(directory / "llm-9-9.jsonl"), (std::vector<std::uint64_t>{9}));
}

TEST_F(LlmLog, RotationRefusesToOverwriteAnArchive) {
    const fs::path directory = session("s1");
    auto log = writer(segment_limit(1));
    ASSERT_EQ(outcome(log->record(request_in("s1"))), "ok");
    const std::string before = read_text(directory / "llm.jsonl");
    write_text(directory / "llm-1-1.jsonl", "someone else's");
    EXPECT_EQ(outcome(log->record(request_in("s1"))), "session LLM log archive already exists");
    EXPECT_EQ(read_text(directory / "llm.jsonl"), before);
    EXPECT_EQ(read_text(directory / "llm-1-1.jsonl"), "someone else's");
}

TEST_F(LlmLog, OversizedRecordKeepsAMarkerInsteadOfItsPayload) {
    auto with_blob = [](std::size_t size) {
        return request_in("s1", {{"blob", std::string(size, 'a')}});
    };
    // Measured without the line feed, as the limit is.
    const std::uint64_t bare = line_length(with_blob(0)) - 1;
    const fs::path directory = session("s1");
    ASSERT_EQ(outcome(writer()->record(with_blob(kLlmLogRecordLimit))), "ok");
    const auto lines = log_lines_of(directory / "llm.jsonl");
    ASSERT_EQ(lines.size(), 1U);
    auto line = *support::parse_json(lines[0]);
    EXPECT_EQ(line["payload"], (nlohmann::json{{"originalBytes", bare + kLlmLogRecordLimit},
                                               {"reason", "recordSizeLimit"},
                                               {"truncated", true}}));
    line.erase("payload");
    EXPECT_EQ(line, (nlohmann::json{{"schemaVersion", "2"},
                                    {"sequence", 1},
                                    {"timestamp", kStamp},
                                    {"trace", trace_for("s1").to_json_value()},
                                    {"type", "request"}}));
}

TEST_F(LlmLog, RecordLimitIsExclusive) {
    const std::uint64_t size = line_length(request_in("s1", {{"blob", std::string(100, 'a')}})) - 1;
    for (const std::uint64_t limit : {size, size - 1}) {
        const std::string id = limit == size ? "at" : "over";
        const fs::path directory = session(id);
        ASSERT_EQ(outcome(writer(record_limit(limit))
                              ->record(request_in(id, {{"blob", std::string(100, 'a')}}))),
                  "ok");
        const auto line = *support::parse_json(log_lines_of(directory / "llm.jsonl").at(0));
        EXPECT_EQ(line["payload"].contains("truncated"), limit < size) << limit;
    }
}

TEST_F(LlmLog, UnwritableRecordKeepsItsSequence) {
    const fs::path directory = session("s1");
    auto log = writer();
    std::string invalid = "\xff";
    const Result failed = log->record(request_in("s1", {{"text", invalid}}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("invalid UTF-8"), std::string::npos) << failed.error();
    EXPECT_EQ(read_text(directory / "llm.jsonl"), "");
    ASSERT_EQ(outcome(log->record(request_in("s1"))), "ok");
    EXPECT_EQ(sequences_of(directory / "llm.jsonl"), (std::vector<std::uint64_t>{1}));
}

// A write that fails part-way leaves no fragment in front of the next record.
TEST_F(LlmLog, FailedWriteIsTakenBack) {
    const fs::path directory = session("s1");
    EXPECT_EXIT(
        {
            auto log = writer();
            int failures = log->record(request_in("s1")).has_value() ? 0 : 1;
            const auto size = static_cast<rlim_t>(fs::file_size(directory / "llm.jsonl"));
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            const rlimit full = limit;
            limit.rlim_cur = size + 10;  // room for part of a line only
            ::setrlimit(RLIMIT_FSIZE, &limit);
            const Result cut = log->record(request_in("s1"));
            if (cut.has_value() ||
                cut.error().find(std::system_category().message(EFBIG)) == std::string::npos) {
                failures |= 2;
            }
            if (fs::file_size(directory / "llm.jsonl") != size) failures |= 4;
            ::setrlimit(RLIMIT_FSIZE, &full);
            if (!log->record(request_in("s1")).has_value()) failures |= 8;
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(sequences_of(directory / "llm.jsonl"), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(LlmLog, ConcurrentRecordsKeepEachSessionInOrder) {
    const fs::path first = session("s1");
    const fs::path second = session("s2");
    auto log = SessionLlmLog::create(resolver());  // the system clock
    constexpr int kThreads = 4;
    constexpr int kRecords = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) {
                if (!log->record(request_in((t + i) % 2 == 0 ? "s1" : "s2")).has_value())
                    ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (const fs::path& directory : {first, second}) {
        std::vector<std::uint64_t> expected(kThreads * kRecords / 2);
        std::iota(expected.begin(), expected.end(), 1);
        EXPECT_EQ(sequences_of(directory / "llm.jsonl"), expected);
        for (const auto& line : log_lines_of(directory / "llm.jsonl")) {
            const std::string stamp = support::parse_json(line)->at("timestamp");
            EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
            EXPECT_TRUE(support::parse_rfc3339(stamp).has_value()) << stamp;
        }
    }
}

// Every credential in this fixture is marked "SECRET"; none may reach the file.
TEST_F(LlmLog, CredentialsAreRedacted) {
    const auto payload = *support::parse_json(R"({
        "headers": {
            "Authorization": "Bearer SECRET-a1",
            "Proxy-Authorization": "Basic SECRET-a2",
            "x-api-key": "SECRET-a3",
            "api-key": "SECRET-a4",
            "Cookie": "session=SECRET-a5",
            "Set-Cookie": "sid=SECRET-a6; HttpOnly",
            "X-Goog-Api-Key": "SECRET-a7",
            "X-Auth-Token": "SECRET-a8",
            "Content-Type": "application/json"
        },
        "headerPairs": [["authorization", "Bearer SECRET-b1"], ["accept", "text/event-stream"]],
        "headerEntries": [{"name": "X-API-KEY", "value": "SECRET-b2"}, {"name": "Accept", "value": "*/*"}],
        "auth": {
            "api_key": "SECRET-c1", "apiKey": "SECRET-c2", "access_token": "SECRET-c3",
            "accessToken": "SECRET-c4", "refresh_token": "SECRET-c5", "refreshToken": "SECRET-c6",
            "client_secret": "SECRET-c7", "password": "SECRET-c8", "token": "SECRET-c9",
            "secret": "SECRET-d1", "authorization": {"scheme": "SECRET-d2"}, "id_token": null
        },
        "url": "https://gateway.example/v1/models/m:stream?alt=sse&key=SECRET-e1&access_token=SECRET-e2#top",
        "note": "sent Authorization: Bearer SECRET-e3.tail to the gateway",
        "messages": [{"role": "user", "content": "the bearer of news; max_tokens and input_tokens stay"}],
        "max_tokens": 1024,
        "usage": {"input_tokens": 5, "output_tokens": 7},
        "tools": [{"name": "search", "input_schema": {"properties": {"query": {"type": "string"}}}}]
    })");
    const fs::path directory = session("s1");
    auto log = writer();
    ASSERT_EQ(outcome(log->record(request_in("s1", payload))), "ok");
    ASSERT_EQ(outcome(log->record(
                  LlmLogResponse{trace_for("s1"), "401 from proxy (Bearer SECRET-f1xxxxxx)",
                                 nlohmann::json{{"headers", {{"set-cookie", "SECRET-f2"}}}},
                                 nlohmann::json{{"message", "invalid key: Bearer SECRET-f3xxxxxx"},
                                                {"request", {{"apiKey", "SECRET-f4"}}}}})),
              "ok");

    const std::string text = read_text(directory / "llm.jsonl");
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;

    const auto lines = log_lines_of(directory / "llm.jsonl");
    ASSERT_EQ(lines.size(), 2U);
    const auto request = *support::parse_json(lines[0]);
    const auto expected = *support::parse_json(R"({
        "headers": {
            "Authorization": "[REDACTED]", "Proxy-Authorization": "[REDACTED]",
            "x-api-key": "[REDACTED]", "api-key": "[REDACTED]", "Cookie": "[REDACTED]",
            "Set-Cookie": "[REDACTED]", "X-Goog-Api-Key": "[REDACTED]", "X-Auth-Token": "[REDACTED]",
            "Content-Type": "application/json"
        },
        "headerPairs": [["authorization", "[REDACTED]"], ["accept", "text/event-stream"]],
        "headerEntries": [{"name": "X-API-KEY", "value": "[REDACTED]"}, {"name": "Accept", "value": "*/*"}],
        "auth": {
            "api_key": "[REDACTED]", "apiKey": "[REDACTED]", "access_token": "[REDACTED]",
            "accessToken": "[REDACTED]", "refresh_token": "[REDACTED]", "refreshToken": "[REDACTED]",
            "client_secret": "[REDACTED]", "password": "[REDACTED]", "token": "[REDACTED]",
            "secret": "[REDACTED]", "authorization": "[REDACTED]", "id_token": null
        },
        "url": "https://gateway.example/v1/models/m:stream?alt=sse&key=[REDACTED]&access_token=[REDACTED]#top",
        "note": "sent Authorization: Bearer [REDACTED] to the gateway",
        "messages": [{"role": "user", "content": "the bearer of news; max_tokens and input_tokens stay"}],
        "max_tokens": 1024,
        "usage": {"input_tokens": 5, "output_tokens": 7},
        "tools": [{"name": "search", "input_schema": {"properties": {"query": {"type": "string"}}}}]
    })");
    EXPECT_EQ(request["payload"], expected);

    const auto response = *support::parse_json(lines[1]);
    EXPECT_EQ(response["status"], "401 from proxy (Bearer [REDACTED])");
    EXPECT_EQ(response["payload"], (nlohmann::json{{"headers", {{"set-cookie", "[REDACTED]"}}}}));
    EXPECT_EQ(response["error"], (nlohmann::json{{"message", "invalid key: Bearer [REDACTED]"},
                                                 {"request", {{"apiKey", "[REDACTED]"}}}}));
}

}  // namespace
}  // namespace kesto::agent
