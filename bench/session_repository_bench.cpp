// The session store through its repository.
//   list/2000sessions/baseline_parse_summaries   every session's summary.json read and parsed
//                                                with nlohmann::json::parse
//   list/2000sessions/repository_list            JsonlSessionRepository::list
//   read/10000events/baseline_parse_lines        every line of history.jsonl parsed with
//                                                nlohmann::json::parse
//   read/10000events/repository_read_from_disk   a first read in a new repository: the whole log
//                                                replayed into the session's projection
//   read/10000events/repository_read_cached      a later read, served from the projection cache
//   read/10000events/repository_read_page        the newest 100 turns in a new repository, read
//                                                from the session's history view
//   agent/10000events/baseline_parse_lines       every line of agent-messages.jsonl parsed with
//                                                nlohmann::json::parse
//   agent/10000events/repository_read_from_disk  the agent context in a new repository whose
//                                                session is already loaded: the agent log read
//                                                through its view and the log after it
//   agent/10000events/repository_read_cached     a later read of the agent context
//   append/baseline_10messages                   one durable agent-log append (a tool call or
//                                                its result) to a session whose active window
//                                                holds about 10 messages, its model cached
//   append/repository_600messages                the same append with about 600 messages in the
//                                                window: should cost what the short one does
//   append_cpu/...                               the same two arms timed by the thread's CPU time
//                                                alone, without the waits for the disk, which
//                                                make the real times noisy
//   record/...                                   the append as a model turn makes it
//                                                (record_agent_message: no context returned), with
//                                                about 10 and 631 messages in the window
//   record_cpu/...                               the same two arms by the thread's CPU time
// After the usual table the program prints each arm's time as a ratio to its group's baseline.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/identity.h"
#include "kesto-session-store/repository.h"
#include "kesto-support/uuid.h"
#include "support/ratio_reporter.h"
#include "support/rng.h"

namespace {

namespace fs = std::filesystem;
using kesto::store::JsonlSessionRepository;
using kesto::store::StoredEvent;
using nlohmann::json;

constexpr std::string_view kListWorkspace = "bench-list";
constexpr std::string_view kReadWorkspace = "bench-read";
constexpr std::size_t kSessions = 2000;
constexpr std::size_t kEvents = 10000;
constexpr std::string_view kAppendWorkspace = "bench-append";
// The history a model turn of the agent benchmark appends to.
constexpr std::size_t kTurnMessages = 631;
// Appends timed on one copy of a template session before the next copy is made and loaded.
constexpr int kAppendsPerCopy = 8;

fs::path& store_root() {
    static fs::path root;
    return root;
}
std::string& long_session() {
    static std::string id;
    return id;
}

fs::path sessions_of(std::string_view workspace) {
    return store_root() / "SessionStore/v12/workspaces" / std::string(workspace) / "sessions";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string text_of(kesto::bench::Rng& rng, std::size_t bytes) {
    static constexpr std::string_view kWords[] = {"the",   "store", "reads", "each",  "line",
                                                  "größe", "世界",  "\"q\"", "tab\t", "🚀"};
    std::string text;
    while (text.size() < bytes) {
        text += kWords[rng.below(std::size(kWords))];
        text += ' ';
    }
    return text;
}

// One session copied under 2,000 identifiers: the history does not name its session, the summary
// does.
bool prepare_list() {
    JsonlSessionRepository repository(store_root());
    auto created = repository.create(kListWorkspace, "A session to list");
    if (!created) {
        std::fprintf(stderr, "cannot create a session: %s\n", created.error().message().c_str());
        return false;
    }
    const std::string id = created->projection.id;
    const fs::path source = sessions_of(kListWorkspace) / id;
    const std::string summary = read_file(source / "summary.json");
    for (std::size_t i = 1; i < kSessions; ++i) {
        const std::string copy = kesto::support::uuid_v4();
        const fs::path target = sessions_of(kListWorkspace) / copy;
        fs::copy(source, target, fs::copy_options::recursive);
        std::string renamed = summary;
        renamed.replace(renamed.find(id), id.size(), copy);
        std::ofstream(target / "summary.json", std::ios::binary | std::ios::trunc) << renamed;
    }
    return true;
}

// A session of 10,000 events after its creation: 5,000 questions and their answers.
bool prepare_read() {
    std::string id;
    {
        JsonlSessionRepository repository(store_root());
        auto created = repository.create(kReadWorkspace, "A long conversation");
        if (!created) return false;
        id = created->projection.id;
    }
    kesto::bench::Rng rng(20251217);
    std::string lines;
    std::string agent_lines;
    const auto start = kesto::support::UtcTime{std::chrono::seconds(1765900000)};
    for (std::uint64_t sequence = 2; sequence <= kEvents + 1; ++sequence) {
        const std::string run = "run-" + std::to_string(sequence / 2);
        const auto at = start + std::chrono::milliseconds(sequence);
        StoredEvent event;
        std::string text;
        if (sequence % 2 == 0) {
            kesto::store::QueryCommittedPayload payload;
            payload.run_id = run;
            payload.response_language = "en";
            payload.message.id = "q-" + std::to_string(sequence);
            payload.message.role = "user";
            payload.message.text = text = text_of(rng, 256 + rng.below(512));
            payload.message.state = "complete";
            payload.message.run_id = run;
            payload.message.created_at = at;
            event = StoredEvent::make_at(at, sequence, "query.committed",
                                         kesto::protocol::write::to_value(payload));
        } else {
            kesto::store::ResponseCommittedPayload payload;
            payload.run_id = run;
            payload.terminal = "completed";
            payload.assistant.id = kesto::store::identity::run_response_message_id(run);
            payload.assistant.role = "assistant";
            payload.assistant.text = text = text_of(rng, 1024 + rng.below(2048));
            payload.assistant.state = "complete";
            payload.assistant.response_kind = "model";
            payload.assistant.run_id = run;
            payload.assistant.created_at = at;
            event = StoredEvent::make_at(at, sequence, "response.committed",
                                         kesto::protocol::write::to_value(payload));
        }
        lines += kesto::store::encode_event_line(event).value();
        // The agent log holds the run's intent and its answer, as the runtime appends them.
        kesto::models::AgentMessage message =
            sequence % 2 == 0
                ? kesto::models::AgentMessage{kesto::models::AgentMessage::User{
                      "q-" + std::to_string(sequence), text, {}}}
                : kesto::models::AgentMessage{kesto::models::AgentMessage::Assistant{
                      kesto::store::identity::run_response_message_id(run), text, {}}};
        agent_lines +=
            kesto::store::encode_event_line(
                StoredEvent::make_at(at, sequence - 1, "message.appended", message.to_json_value()))
                .value();
    }
    std::ofstream(sessions_of(kReadWorkspace) / id / "agent-messages.jsonl",
                  std::ios::binary | std::ios::app)
        << agent_lines;
    std::ofstream(sessions_of(kReadWorkspace) / id / "history.jsonl",
                  std::ios::binary | std::ios::app)
        << lines;
    long_session() = id;
    JsonlSessionRepository check(store_root());
    auto read = check.read(kReadWorkspace, id);
    if (!read) {
        std::fprintf(stderr, "the long session does not read: %s\n",
                     read.error().message().c_str());
        return false;
    }
    if (read->turns.size() != kEvents) return false;
    auto context = check.read_agent_messages(kReadWorkspace, id);
    if (!context) {
        std::fprintf(stderr, "the long agent log does not read: %s\n",
                     context.error().message().c_str());
        return false;
    }
    return context->messages.size() == kEvents;
}

std::map<std::size_t, std::string>& append_templates() {
    static std::map<std::size_t, std::string> ids;
    return ids;
}

// A model step's message identifier: "m:" and 20 lowercase hexadecimal digits.
std::string step_id(std::uint64_t n) {
    char digits[21];
    std::snprintf(digits, sizeof digits, "%020llx", static_cast<unsigned long long>(n));
    return std::string("m:") + digits;
}

// A session whose agent log holds about `messages` messages in its window, written as the runtime
// appends them: finished runs (the query, 20 tool calls with their results, the committed answer),
// then an open run with its query committed and tool calls under way.
bool prepare_append_template(std::size_t messages) {
    std::string id;
    {
        JsonlSessionRepository repository(store_root());
        auto created = repository.create(kAppendWorkspace, "A tool loop");
        if (!created) return false;
        id = created->projection.id;
    }
    using kesto::models::AgentMessage;
    using kesto::models::AgentToolCall;
    kesto::bench::Rng rng(20251218 + messages);
    std::string history;
    std::string agent;
    std::uint64_t history_sequence = 2;
    std::uint64_t agent_sequence = 1;
    const auto start = kesto::support::UtcTime{std::chrono::seconds(1765900000)};
    const auto add_agent = [&](const AgentMessage& message) {
        agent += kesto::store::encode_event_line(StoredEvent::make_at(start, agent_sequence++,
                                                                      "message.appended",
                                                                      message.to_json_value()))
                     .value();
    };
    std::size_t written = 0;
    for (std::size_t run_index = 0; written < messages; ++run_index) {
        const std::string run = "run-" + std::to_string(run_index);
        const std::string query = "q-" + std::to_string(run_index);
        kesto::store::QueryCommittedPayload asked;
        asked.run_id = run;
        asked.response_language = "en";
        asked.message.id = query;
        asked.message.role = "user";
        asked.message.text = text_of(rng, 256);
        asked.message.state = "complete";
        asked.message.run_id = run;
        asked.message.created_at = start;
        add_agent(AgentMessage{AgentMessage::User{query, asked.message.text, {}}});
        history += kesto::store::encode_event_line(
                       StoredEvent::make_at(start, history_sequence++, "query.committed",
                                            kesto::protocol::write::to_value(asked)))
                       .value();
        ++written;
        const bool finished = messages - written >= 42;
        for (int call = 0; call < 20 && (finished || written + 2 <= messages); ++call) {
            const std::string call_id = run + "-call-" + std::to_string(call);
            add_agent(AgentMessage{AgentMessage::Assistant{
                step_id(run_index * 100 + static_cast<std::uint64_t>(call)),
                text_of(rng, 64),
                {AgentToolCall{call_id, "read_file",
                               json{{"path", "src/module_" + std::to_string(call) + ".cpp"},
                                    {"startLine", 1},
                                    {"endLine", 200}}}}}});
            add_agent(AgentMessage{AgentMessage::Tool{call_id, text_of(rng, 1024)}});
            written += 2;
        }
        if (!finished) break;
        kesto::store::ResponseCommittedPayload answered;
        answered.run_id = run;
        answered.terminal = "completed";
        answered.assistant.id = kesto::store::identity::run_response_message_id(run);
        answered.assistant.role = "assistant";
        answered.assistant.text = text_of(rng, 512);
        answered.assistant.state = "complete";
        answered.assistant.response_kind = "model";
        answered.assistant.run_id = run;
        answered.assistant.created_at = start;
        history += kesto::store::encode_event_line(
                       StoredEvent::make_at(start, history_sequence++, "response.committed",
                                            kesto::protocol::write::to_value(answered)))
                       .value();
        add_agent(AgentMessage{
            AgentMessage::Assistant{answered.assistant.id, answered.assistant.text, {}}});
        ++written;
    }
    const fs::path directory = sessions_of(kAppendWorkspace) / id;
    std::ofstream(directory / "agent-messages.jsonl", std::ios::binary | std::ios::app) << agent;
    std::ofstream(directory / "history.jsonl", std::ios::binary | std::ios::app) << history;
    JsonlSessionRepository check(store_root());
    auto context = check.read_agent_messages(kAppendWorkspace, id);
    if (!context) {
        std::fprintf(stderr, "the template agent log does not read: %s\n",
                     context.error().message().c_str());
        return false;
    }
    append_templates()[messages] = id;
    return true;
}

// Forces every file under `directory` to the disk, so that a timed append's sync does not also
// write out the copy it was made on.
void sync_tree(const fs::path& directory) {
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (!entry.is_regular_file()) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::close(fd);
    }
}

// A new copy of a template session, under its own identifier, on the disk.
std::string copy_template(std::size_t messages) {
    const std::string& id = append_templates().at(messages);
    const fs::path source = sessions_of(kAppendWorkspace) / id;
    const std::string copy = kesto::support::uuid_v4();
    const fs::path target = sessions_of(kAppendWorkspace) / copy;
    fs::copy(source, target, fs::copy_options::recursive);
    std::string summary = read_file(source / "summary.json");
    summary.replace(summary.find(id), id.size(), copy);
    std::ofstream(target / "summary.json", std::ios::binary | std::ios::trunc) << summary;
    sync_tree(target);
    return copy;
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Times single appends to copies of a template, each copy's model loaded and cached untimed; each
// copy takes a few appends (a tool call, then its result), so the window stays near its size.
// With `cpu_time` each iteration reports the thread's CPU time for the append (the arm uses
// manual time); without `with_view` the append is recorded without the context it yields.
void append_to_window(benchmark::State& state, std::size_t messages, bool cpu_time,
                      bool with_view = true) {
    JsonlSessionRepository repository(store_root());
    std::string session;
    std::uint64_t step = 0;
    for ([[maybe_unused]] auto _ : state) {
        if (step % kAppendsPerCopy == 0) {
            state.PauseTiming();
            session = copy_template(messages);
            auto loaded = repository.read_agent_messages(kAppendWorkspace, session);
            if (!loaded) state.SkipWithError("the copy does not load");
            state.ResumeTiming();
        }
        using kesto::models::AgentMessage;
        const std::string call_id = "bench-call-" + std::to_string(step / 2);
        const AgentMessage message =
            step % 2 == 0 ? AgentMessage{AgentMessage::Assistant{
                                step_id((std::uint64_t{1} << 40) + step / 2),
                                "Reading the next file.",
                                {kesto::models::AgentToolCall{call_id, "read_file",
                                                              json{{"path", "src/next.cpp"}}}}}}
                          : AgentMessage{AgentMessage::Tool{call_id, std::string(1024, 'x')}};
        const double started = thread_cpu_seconds();
        bool failed = false;
        if (with_view) {
            auto appended = repository.append_agent_message(kAppendWorkspace, session, message);
            if (!appended) {
                state.SkipWithError(appended.error().message().c_str());
                failed = true;
            }
            benchmark::DoNotOptimize(appended);
        } else {
            auto recorded = repository.record_agent_message(kAppendWorkspace, session, message);
            if (!recorded) {
                state.SkipWithError(recorded.error().message().c_str());
                failed = true;
            }
            benchmark::DoNotOptimize(recorded);
        }
        if (cpu_time) state.SetIterationTime(thread_cpu_seconds() - started);
        if (failed) break;
        ++step;
    }
}

// Every line of a JSON Lines file parsed with nlohmann::json::parse: the plain-parse baseline.
void parse_lines(benchmark::State& state, const fs::path& path, std::size_t expected) {
    for ([[maybe_unused]] auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::size_t count = 0;
        for (std::string line; std::getline(in, line); ++count) {
            json value = json::parse(line);
            benchmark::DoNotOptimize(value);
        }
        if (count != expected) state.SkipWithError("short log");
    }
}

// Times `read` in a repository made new for each iteration, as a new process would read; only
// `prepare` and the repository's making and ending are left out.
template <class Prepare, class Read>
void in_new_repository(benchmark::State& state, Prepare prepare, Read read) {
    for ([[maybe_unused]] auto _ : state) {
        state.PauseTiming();
        auto repository = std::make_unique<JsonlSessionRepository>(store_root());
        if (!prepare(*repository)) state.SkipWithError("preparation failed");
        state.ResumeTiming();
        if (!read(*repository)) state.SkipWithError("read failed");
        state.PauseTiming();
        repository.reset();
        state.ResumeTiming();
    }
}

bool nothing(JsonlSessionRepository&) {
    return true;
}

void register_benchmarks() {
    benchmark::RegisterBenchmark("list/2000sessions/baseline_parse_summaries", [](benchmark::State&
                                                                                      state) {
        for ([[maybe_unused]] auto _ : state) {
            std::size_t count = 0;
            for (const auto& entry : fs::directory_iterator(sessions_of(kListWorkspace))) {
                json summary = json::parse(read_file(entry.path() / "summary.json"));
                benchmark::DoNotOptimize(summary);
                ++count;
            }
            if (count != kSessions) state.SkipWithError("short list");
        }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("list/2000sessions/repository_list", [](benchmark::State& state) {
        JsonlSessionRepository repository(store_root());
        for ([[maybe_unused]] auto _ : state) {
            auto listing = repository.list(kListWorkspace);
            if (!listing || listing->sessions.size() != kSessions)
                state.SkipWithError("list failed");
            benchmark::DoNotOptimize(listing);
        }
    })->Unit(benchmark::kMillisecond);

    const fs::path session = sessions_of(kReadWorkspace) / long_session();
    benchmark::RegisterBenchmark("read/10000events/baseline_parse_lines",
                                 [session](benchmark::State& state) {
                                     parse_lines(state, session / "history.jsonl", kEvents + 1);
                                 })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("read/10000events/repository_read_from_disk", [](benchmark::State&
                                                                                      state) {
        in_new_repository(state, nothing, [](JsonlSessionRepository& repository) {
            auto read = repository.read(kReadWorkspace, long_session());
            benchmark::DoNotOptimize(read);
            return bool(read);
        });
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("read/10000events/repository_read_cached", [](benchmark::State&
                                                                                   state) {
        JsonlSessionRepository repository(store_root());
        (void)repository.read(kReadWorkspace, long_session());
        for ([[maybe_unused]] auto _ : state) {
            auto read = repository.read(kReadWorkspace, long_session());
            if (!read) state.SkipWithError("read failed");
            benchmark::DoNotOptimize(read);
        }
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("read/10000events/repository_read_page", [](benchmark::State&
                                                                                 state) {
        in_new_repository(state, nothing, [](JsonlSessionRepository& repository) {
            auto page = repository.read_page(kReadWorkspace, long_session(), std::nullopt, 100);
            benchmark::DoNotOptimize(page);
            return page && page->projection.turns.size() == 100;
        });
    })->Unit(benchmark::kMillisecond);

    benchmark::RegisterBenchmark("agent/10000events/baseline_parse_lines",
                                 [session](benchmark::State& state) {
                                     parse_lines(state, session / "agent-messages.jsonl", kEvents);
                                 })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("agent/10000events/repository_read_from_disk", [](benchmark::State&
                                                                                       state) {
        in_new_repository(
            state,
            [](JsonlSessionRepository& repository) {
                return bool(repository.read(kReadWorkspace, long_session()));
            },
            [](JsonlSessionRepository& repository) {
                auto context = repository.read_agent_messages(kReadWorkspace, long_session());
                benchmark::DoNotOptimize(context);
                return context && context->messages.size() == kEvents;
            });
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("agent/10000events/repository_read_cached", [](benchmark::State&
                                                                                    state) {
        JsonlSessionRepository repository(store_root());
        (void)repository.read_agent_messages(kReadWorkspace, long_session());
        for ([[maybe_unused]] auto _ : state) {
            auto context = repository.read_agent_messages(kReadWorkspace, long_session());
            if (!context) state.SkipWithError("agent read failed");
            benchmark::DoNotOptimize(context);
        }
    })->Unit(benchmark::kMillisecond);

    benchmark::RegisterBenchmark("append/baseline_10messages", [](benchmark::State& state) {
        append_to_window(state, 10, false);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("append/repository_600messages", [](benchmark::State& state) {
        append_to_window(state, 600, false);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("append_cpu/baseline_10messages",
                                 [](benchmark::State& state) { append_to_window(state, 10, true); })
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime();
    benchmark::RegisterBenchmark(
        "append_cpu/repository_600messages",
        [](benchmark::State& state) { append_to_window(state, 600, true); })
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime();

    for (const bool cpu_time : {false, true}) {
        const std::string group = cpu_time ? "record_cpu/" : "record/";
        for (const std::size_t messages : {std::size_t{10}, kTurnMessages}) {
            const std::string arm = messages == 10
                                        ? "baseline_10messages"
                                        : "repository_" + std::to_string(messages) + "messages";
            auto* registered = benchmark::RegisterBenchmark(
                (group + arm).c_str(), [messages, cpu_time](benchmark::State& state) {
                    append_to_window(state, messages, cpu_time, false);
                });
            registered->Unit(benchmark::kMicrosecond);
            if (cpu_time) registered->UseManualTime();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    store_root() =
        fs::temp_directory_path() / ("kesto-repository-bench-" + std::to_string(::getpid()));
    const int status = kesto::bench::run_main(argc, argv, [] {
        if (!prepare_list() || !prepare_read() || !prepare_append_template(10) ||
            !prepare_append_template(600) || !prepare_append_template(kTurnMessages))
            return false;
        register_benchmarks();
        return true;
    });
    std::error_code ignored;
    fs::remove_all(store_root(), ignored);
    return status;
}
