#include "Agent/AgentProcess.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMetaObject>
#include <QPromise>
#include <QSocketNotifier>
#include <QThread>

#include "Agent/AgentHandshake.h"
#include "Agent/AgentStdoutReader.h"
#include "kesto-support/json_reader.h"
#include "kesto-support/posix.h"
#include "kesto-support/subprocess.h"
#include "kesto-support/utf8.h"

extern char** environ;

namespace kesto {

using namespace std::chrono_literals;
using nlohmann::json;
using support::unexpected;

namespace {

constexpr auto kHandshakeTimeout = 5s;
constexpr auto kShutdownTimeout = 2s;
constexpr auto kCancelRunTimeout = 3s;
constexpr auto kEventFlushDelay = 16ms;
constexpr auto kWaitPollInterval = 20ms;
constexpr std::size_t kEventBatchLimit = 256;
constexpr std::size_t kAbandonedLimit = 256;
constexpr std::size_t kStderrLinesPerRead = 100;

KestoError unavailable(std::string message) {
    return KestoError{KestoError::Kind::processUnavailable, std::move(message)};
}

KestoError invalidProtocol(std::string message) {
    return KestoError{KestoError::Kind::invalidProtocol, std::move(message)};
}

std::int64_t boottimeNow() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// Splits at every newline character, CR LF counting as one; empty lines are dropped.
std::vector<std::string> stderrLines(const std::string& text, std::size_t limit) {
    std::vector<std::string> lines;
    const QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    qsizetype start = 0;
    const qsizetype size = decoded.size();
    auto take = [&](qsizetype end) {
        if (end > start && lines.size() < limit)
            lines.push_back(decoded.mid(start, end - start).toStdString());
    };
    for (qsizetype i = 0; i < size && lines.size() < limit; ++i) {
        const char16_t c = decoded.at(i).unicode();
        const bool newline = c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == 0x85 ||
                             c == 0x2028 || c == 0x2029;
        if (!newline) continue;
        take(i);
        if (c == u'\r' && i + 1 < size && decoded.at(i + 1) == u'\n') ++i;
        start = i + 1;
    }
    take(size);
    return lines;
}

}  // namespace

std::string describe(const AgentFailure& failure) {
    if (const auto* error = std::get_if<KestoError>(&failure)) return error->message;
    if (const auto* payload = std::get_if<RPCErrorPayload>(&failure))
        return payload->errorDescription();
    if (const auto* writer = std::get_if<AgentStdinWriterError>(&failure)) return writer->name();
    return "cancelled";
}

std::string CoreConnectionState::label() const {
    switch (kind) {
        case Kind::stopped:
            return "Core stopped";
        case Kind::starting:
            return "Starting Core";
        case Kind::handshaking:
            return "Handshaking";
        case Kind::historyReady:
            return "Conversation history ready";
        case Kind::ready:
            return "Core ready";
        case Kind::stopping:
            return "Stopping Core";
        case Kind::failed:
            return "Core failed: " + message;
    }
    return {};
}

AgentLaunchEnvironment AgentLaunchEnvironment::current() {
    AgentLaunchEnvironment environment;
    environment.applicationDirectory = QCoreApplication::applicationDirPath();
    if (const char* path = std::getenv("KESTO_AGENT_PATH"))
        environment.agentPathVariable = QString::fromUtf8(path);
    environment.currentDirectory = QDir::currentPath();
    return environment;
}

support::Expected<QString, KestoError> locateAgentExecutable(
    const AgentLaunchEnvironment& environment) {
    // The program shipped beside the application is used without further checks, as long as it is
    // there.
    if (!environment.applicationDirectory.isEmpty()) {
        const QString beside = QDir(environment.applicationDirectory).filePath("kesto-agent");
        if (QFileInfo(beside).isFile()) return beside;
    }
    if (environment.agentPathVariable && isExecutableFile(*environment.agentPathVariable)) {
        return QFileInfo(*environment.agentPathVariable).absoluteFilePath();
    }
    const QDir current(environment.currentDirectory);
    for (const char* relative : {"../build/bin/kesto-agent", "build/bin/kesto-agent"}) {
        const QString path = QDir::cleanPath(current.absoluteFilePath(relative));
        if (isExecutableFile(path)) return path;
    }
    return unexpected(
        unavailable("kesto-agent is missing. Build the project or reinstall the application."));
}

// The way from other threads onto the actor; cleared before the actor goes away, so that late
// callbacks find nothing to post to.
struct ActorLink {
    std::mutex mutex;
    AgentProcess::Actor* actor = nullptr;

    bool post(std::function<void(AgentProcess::Actor&)> fn);

    mutable std::mutex snapshotMutex;
    CoreConnectionState state;
    std::int64_t maxMessageBytes = AgentProcess::kDefaultMaxMessageBytes;
    std::vector<SemanticServerDescriptor> servers;
    std::optional<pid_t> pid;
};

// Timers on CLOCK_BOOTTIME, which keeps counting while the computer sleeps: one timerfd on the
// actor's thread serves every deadline.
class BoottimeTimers {
  public:
    using Id = std::uint64_t;

    explicit BoottimeTimers(QObject* parent) {
        fd_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd_ < 0) fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, parent);
        QObject::connect(notifier_, &QSocketNotifier::activated, parent, [this] { fire(); });
    }
    ~BoottimeTimers() {
        delete notifier_;
        if (fd_ >= 0) ::close(fd_);
    }
    BoottimeTimers(const BoottimeTimers&) = delete;
    BoottimeTimers& operator=(const BoottimeTimers&) = delete;

    Id schedule(std::chrono::nanoseconds after, std::function<void()> fn) {
        const Id id = next_++;
        const std::int64_t deadline = boottimeNow() + after.count();
        byDeadline_.emplace(std::make_pair(deadline, id), std::move(fn));
        deadlines_[id] = deadline;
        arm();
        return id;
    }

    void cancel(Id id) {
        const auto found = deadlines_.find(id);
        if (found == deadlines_.end()) return;
        byDeadline_.erase(std::make_pair(found->second, id));
        deadlines_.erase(found);
        arm();
    }

  private:
    void arm() {
        itimerspec spec{};
        if (!byDeadline_.empty()) {
            const std::int64_t when = std::max<std::int64_t>(byDeadline_.begin()->first.first, 1);
            spec.it_value.tv_sec = when / 1'000'000'000;
            spec.it_value.tv_nsec = when % 1'000'000'000;
        }
        ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    void fire() {
        std::uint64_t expirations = 0;
        [[maybe_unused]] const auto got = ::read(fd_, &expirations, sizeof expirations);
        const std::int64_t now = boottimeNow();
        std::vector<Id> due;
        for (const auto& [key, fn] : byDeadline_) {
            if (key.first > now) break;
            due.push_back(key.second);
        }
        for (const Id id : due) {
            // An earlier callback may have cancelled this one.
            const auto found = deadlines_.find(id);
            if (found == deadlines_.end()) continue;
            const auto key = std::make_pair(found->second, id);
            auto fn = std::move(byDeadline_.at(key));
            byDeadline_.erase(key);
            deadlines_.erase(found);
            fn();
        }
        arm();
    }

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    Id next_ = 1;
    std::map<std::pair<std::int64_t, Id>, std::function<void()>> byDeadline_;
    std::unordered_map<Id, std::int64_t> deadlines_;
};

// Reads the core's standard error on a thread of its own, so that a core logging heavily never
// waits for the GUI thread.
class StderrDrain {
  public:
    StderrDrain(int descriptor, std::function<void(std::string)> onText)
        : descriptor_(descriptor), wake_(support::EventFd::create()) {
        thread_ = std::thread([this, onText = std::move(onText)] {
            pthread_setname_np(pthread_self(), "agent-stderr");
            std::vector<char> chunk(65536);
            for (;;) {
                pollfd fds[2] = {{descriptor_.get(), POLLIN, 0},
                                 {wake_ ? wake_->fd() : -1, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (fds[1].revents != 0) return;
                const ssize_t count = ::read(descriptor_.get(), chunk.data(), chunk.size());
                if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (count <= 0) return;
                std::string text(chunk.data(), static_cast<std::size_t>(count));
                // A read that is not valid UTF-8 is dropped as a whole.
                if (support::is_valid_utf8(text)) onText(std::move(text));
            }
        });
    }
    ~StderrDrain() {
        // Without a wake-up descriptor the thread ends when the core closes its standard error.
        if (wake_) wake_->signal();
        if (thread_.joinable()) thread_.join();
    }
    StderrDrain(const StderrDrain&) = delete;
    StderrDrain& operator=(const StderrDrain&) = delete;

  private:
    support::UniqueFd descriptor_;
    support::Expected<support::EventFd, int> wake_;
    std::thread thread_;
};

// Waits for the child's end on a thread of its own and reports its status (exit code or signal
// number). The child is not reaped here.
class TerminationWatch {
  public:
    TerminationWatch(std::shared_ptr<support::Subprocess> process, std::function<void(int)> onExit)
        : thread_([process = std::move(process), onExit = std::move(onExit), token = token_] {
              pthread_setname_np(pthread_self(), "agent-exit");
              auto status = process->wait(support::Deadline::never(), token);
              if (status) onExit(status->code);
          }) {}
    ~TerminationWatch() {
        token_.cancel();
        if (thread_.joinable()) thread_.join();
    }
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

  private:
    support::CancellationToken token_;
    std::thread thread_;
};

class AgentProcess::Actor : public QObject {
  public:
    using Completion = std::function<void(AgentResult<JSONValue>)>;
    using VoidCompletion = std::function<void(AgentResult<void>)>;

    Actor(std::shared_ptr<ActorLink> link, QObject* mainContext)
        : link_(std::move(link)), mainContext_(mainContext) {}

    // Runs on the actor thread once it has started.
    void initialise() { timers_ = std::make_unique<BoottimeTimers>(this); }

    void configure(AgentProcessHandlers handlers) { handlers_ = std::move(handlers); }

    // ---- start and handshake ----

    void start(std::optional<QString> executable, std::optional<QString> sessionDirectory,
               VoidCompletion done) {
        switch (state_.kind) {
            case CoreConnectionState::Kind::stopped:
                launch(std::move(executable), std::move(sessionDirectory), std::move(done));
                return;
            case CoreConnectionState::Kind::failed:
                stopThenLaunch(std::move(executable), std::move(sessionDirectory), std::move(done));
                return;
            default:
                done({});
                return;
        }
    }

    void stopThenLaunch(std::optional<QString> executable, std::optional<QString> sessionDirectory,
                        VoidCompletion done) {
        stop([this, executable = std::move(executable),
              sessionDirectory = std::move(sessionDirectory), done = std::move(done)]() mutable {
            if (process_) {
                done(unexpected(
                    AgentFailure(unavailable("The previous Core process could not be stopped."))));
                return;
            }
            launch(std::move(executable), std::move(sessionDirectory), std::move(done));
        });
    }

    void launch(std::optional<QString> executable, std::optional<QString> sessionDirectory,
                VoidCompletion done) {
        shuttingDown_ = false;
        setNegotiatedMaxMessageBytes(kDefaultMaxMessageBytes);
        setState(CoreConnectionState::starting());

        QString path;
        if (executable) {
            path = *executable;
        } else {
            auto located = locateAgentExecutable(AgentLaunchEnvironment::current());
            if (!located) {
                // Failed rather than starting, so that a later start launches again.
                setState(CoreConnectionState::failed(located.error().message));
                done(unexpected(AgentFailure(located.error())));
                return;
            }
            path = *located;
        }
        const std::uint64_t generation = ++nextProcessGeneration_;

        support::SubprocessOptions options;
        options.program = path.toStdString();
        options.new_process_group = true;
        std::vector<std::pair<std::string, std::string>> environment;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string_view text(*entry);
            const auto equals = text.find('=');
            if (equals == std::string_view::npos) continue;
            const std::string name(text.substr(0, equals));
            if (name == "KESTO_HOST_PID" || (sessionDirectory && name == "KESTO_SESSION_DIR"))
                continue;
            environment.emplace_back(name, std::string(text.substr(equals + 1)));
        }
        if (sessionDirectory)
            environment.emplace_back("KESTO_SESSION_DIR", sessionDirectory->toStdString());
        environment.emplace_back("KESTO_HOST_PID", std::to_string(::getpid()));
        options.environment = std::move(environment);

        auto started = support::Subprocess::start(options);
        if (!started) {
            failLaunch("The embedded Core could not be launched.", done);
            return;
        }
        auto process = std::make_shared<support::Subprocess>(std::move(*started));

        auto writer =
            AgentStdinWriter::create(process->release_stdin(), generation, kDefaultMaxMessageBytes);
        if (!writer) {
            failLaunch("The embedded Core stdin pipe could not be configured.", done);
            return;
        }
        auto link = link_;
        auto reader = AgentStdoutReader::create(
            process->release_stdout(), generation, kDefaultMaxMessageBytes,
            [link](std::vector<std::string> frames, std::uint64_t g,
                   AgentStdoutReader::Acknowledge ack) {
                auto shared = std::make_shared<std::vector<std::string>>(std::move(frames));
                if (!link->post([shared, g, ack](Actor& actor) {
                        actor.handleFrames(*shared, g);
                        ack();
                    })) {
                    ack();
                }
            },
            [link](AgentStdoutReaderError error, std::uint64_t g,
                   AgentStdoutReader::Acknowledge ack) {
                if (!link->post([error, g, ack](Actor& actor) {
                        if (actor.activeGeneration_ == g) {
                            actor.protocolFailure(
                                error.kind == AgentStdoutReaderError::Kind::oversizedFrame
                                    ? "Core emitted an oversized frame."
                                    : "Core stdout became unavailable.");
                        }
                        ack();
                    })) {
                    ack();
                }
            },
            [link](bool partial, std::uint64_t g, AgentStdoutReader::Acknowledge ack) {
                if (!link->post([partial, g, ack](Actor& actor) {
                        actor.stdoutEnded(partial, g);
                        ack();
                    })) {
                    ack();
                }
            });
        if (!reader) {
            (*writer)->close(generation);
            failLaunch("The embedded Core stdout pipe could not be configured.", done);
            return;
        }
        stderr_ = std::make_unique<StderrDrain>(
            process->release_stderr(), [link, generation](std::string text) {
                link->post([text = std::move(text), generation](Actor& actor) {
                    actor.receiveStderr(text, generation);
                });
            });
        termination_ = std::make_unique<TerminationWatch>(process, [link, generation](int status) {
            link->post([status, generation](Actor& actor) {
                actor.processTerminated(status, generation);
            });
        });

        process_ = process;
        activeGeneration_ = generation;
        reportedFailureGeneration_.reset();
        writer_ = std::move(*writer);
        reader_ = std::move(*reader);
        stdoutEOFGeneration_.reset();
        pendingTermination_.reset();
        {
            std::lock_guard guard(link_->snapshotMutex);
            link_->pid = process->pid();
        }
        reader_->start();
        emitDiagnostic("lifecycle", "Core process launched",
                       {{"pid", std::to_string(process->pid())}});
        setState(CoreConnectionState::handshaking());
        handshake(generation, std::move(done));
    }

    void failLaunch(const std::string& message, const VoidCompletion& done) {
        // Whatever was started is killed and reaped by the Subprocess going out of scope.
        setState(CoreConnectionState::failed(message));
        done(unexpected(AgentFailure(unavailable(message))));
    }

    void handshake(std::uint64_t generation, VoidCompletion done) {
        const auto params = AgentHandshake::initializeParams(
            KESTO_APP_VERSION, QLocale::system().name().toStdString());
        sendRequest(
            "initialize", JSONValue(params), kHandshakeTimeout, std::nullopt,
            [this, generation, done = std::move(done)](AgentResult<JSONValue> answer) {
                auto fail = [this, &done](AgentFailure failure) {
                    stop([done, failure = std::move(failure)] { done(unexpected(failure)); });
                };
                if (!answer) return fail(std::move(answer).error());
                auto registry = AgentHandshake::checkResult(answer->json());
                if (!registry) return fail(registry.error());
                setSemanticServers(std::move(*registry));
                const auto* limitMember = answer->member("maxMessageBytes");
                const auto limit = limitMember ? jsonInt64(*limitMember) : std::nullopt;
                if (!limit || *limit < 1 || *limit > kDefaultMaxMessageBytes) {
                    return fail(invalidProtocol(
                        "The embedded Core returned an invalid protocol message limit."));
                }
                setNegotiatedMaxMessageBytes(*limit);
                if (reader_) reader_->updateMaximumMessageBytes(*limit, generation);
                if (writer_) writer_->updateMaximumMessageBytes(*limit, generation);
                auto sent = sendNotification("initialized", JSONValue::object(), generation);
                if (!sent) return fail(std::move(sent).error());
                setState(CoreConnectionState::ready());
                emitDiagnostic("lifecycle", "Core handshake completed", {});
                done({});
            });
    }

    // ---- requests ----

    struct PendingRequest {
        Completion complete;
        BoottimeTimers::Id timeout = 0;
        std::uint64_t generation = 0;
        support::CancellationRegistration registration;
    };

    bool processRunning(const std::shared_ptr<support::Subprocess>& process) const {
        if (!process) return false;
        auto status = process->try_wait();
        return status && !status->has_value();
    }

    void sendRequest(std::string method, JSONValue params, std::chrono::nanoseconds timeout,
                     std::optional<support::CancellationToken> token, Completion complete) {
        if (!processRunning(process_) || !activeGeneration_ || !writer_) {
            complete(unexpected(AgentFailure(unavailable("Core is not running."))));
            return;
        }
        const std::string id = "shell:" + std::to_string(nextRequestID_++);
        const std::uint64_t generation = *activeGeneration_;
        RPCEnvelope envelope;
        envelope.id = id;
        envelope.method = method;
        envelope.params = std::move(params);
        if (token && token->is_cancelled()) {
            complete(unexpected(AgentFailure(RequestCancelled{})));
            return;
        }
        PendingRequest entry;
        entry.complete = std::move(complete);
        entry.generation = generation;
        entry.timeout =
            timers_->schedule(timeout, [this, id, method] { timeOutRequest(id, method); });
        auto& stored = pending_[id] = std::move(entry);
        if (token) {
            stored.registration = token->on_cancel([link = link_, id] {
                link->post([id](Actor& actor) { actor.cancelPendingRequest(id); });
            });
        }
        auto sent = enqueue(envelope, generation);
        if (!sent) {
            if (auto taken = takePending(id)) taken->complete(unexpected(std::move(sent).error()));
        }
    }

    AgentResult<void> sendNotification(std::string method, JSONValue params,
                                       std::optional<std::uint64_t> generation) {
        if (!processRunning(process_) || !activeGeneration_ || !writer_) {
            return unexpected(AgentFailure(unavailable("Core is not running.")));
        }
        RPCEnvelope envelope;
        envelope.method = std::move(method);
        envelope.params = std::move(params);
        return enqueue(envelope, generation.value_or(*activeGeneration_));
    }

    std::optional<PendingRequest> takePending(const std::string& id) {
        const auto found = pending_.find(id);
        if (found == pending_.end()) return std::nullopt;
        PendingRequest entry = std::move(found->second);
        pending_.erase(found);
        timers_->cancel(entry.timeout);
        entry.registration.reset();
        return entry;
    }

    void timeOutRequest(const std::string& id, const std::string& method) {
        auto entry = takePending(id);
        if (!entry) return;
        abandonResponse(id);
        sendCancellationNotification(id, entry->generation);
        entry->complete(unexpected(AgentFailure(
            KestoError{KestoError::Kind::requestTimedOut, "Core request timed out: " + method})));
        emitDiagnostic("protocol", "Request timed out", {{"method", method}, {"rpcId", id}});
    }

    void cancelPendingRequest(const std::string& id) {
        auto entry = takePending(id);
        if (!entry) return;
        abandonResponse(id);
        sendCancellationNotification(id, entry->generation);
        entry->complete(unexpected(AgentFailure(RequestCancelled{})));
    }

    void sendCancellationNotification(const std::string& id, std::uint64_t generation) {
        if (!processRunning(process_) || activeGeneration_ != generation || !writer_) return;
        RPCEnvelope envelope;
        envelope.method = "$/cancelRequest";
        envelope.params = JSONValue(json{{"id", id}});
        (void)enqueue(envelope, generation);
    }

    void abandonResponse(const std::string& id) {
        abandonedIDs_.insert(id);
        abandonedOrder_.push_back(id);
        while (abandonedOrder_.size() > kAbandonedLimit) {
            abandonedIDs_.erase(abandonedOrder_.front());
            abandonedOrder_.pop_front();
        }
    }

    static AgentStdinFrameClass frameClass(const RPCEnvelope& envelope) {
        if (envelope.method) {
            const auto& m = *envelope.method;
            return m == "initialized" || m == "shutdown" || m == "exit" || m == "$/cancelRequest"
                       ? AgentStdinFrameClass::control
                       : AgentStdinFrameClass::normal;
        }
        return envelope.id ? AgentStdinFrameClass::control : AgentStdinFrameClass::normal;
    }

    AgentResult<void> enqueue(const RPCEnvelope& envelope, std::uint64_t generation) {
        auto text = JSONValue(envelope.toJson()).dump();
        if (!text)
            return unexpected(AgentFailure(KestoError{KestoError::Kind::validation, text.error()}));
        if (static_cast<std::int64_t>(text->size()) > negotiatedMaxMessageBytes_) {
            return unexpected(AgentFailure(
                KestoError{KestoError::Kind::validation,
                           "The request is larger than the negotiated protocol limit."}));
        }
        text->push_back('\n');
        if (!activeGeneration_ || *activeGeneration_ != generation || !writer_) {
            return unexpected(AgentFailure(unavailable("Core is not running.")));
        }
        const auto cls = frameClass(envelope);
        const auto bytes = text->size();
        auto admitted =
            writer_->enqueue(std::move(*text), generation, cls,
                             [link = link_, generation](AgentStdinWriter::Result result) {
                                 if (result) return;
                                 link->post([error = result.error(), generation](Actor& actor) {
                                     actor.stdinWriteFailed(error, generation);
                                 });
                             });
        if (admitted) return {};
        if (admitted.error().kind == AgentStdinWriterError::Kind::backpressured) {
            emitDiagnostic(
                "transport", "Core stdin queue rejected a frame",
                {{"bytes", std::to_string(bytes)},
                 {"class", cls == AgentStdinFrameClass::control ? "control" : "normal"}});
            return unexpected(
                AgentFailure(KestoError{KestoError::Kind::transportBackpressured,
                                        "Core transport is busy. Wait for pending requests to "
                                        "complete, then retry."}));
        }
        return unexpected(AgentFailure(admitted.error()));
    }

    // ---- incoming ----

    void handleFrames(const std::vector<std::string>& frames, std::uint64_t generation) {
        for (const auto& frame : frames) {
            if (activeGeneration_ != generation || reportedFailureGeneration_ == generation) return;
            auto parsed = support::parse_json(frame);
            if (!parsed) {
                protocolFailure("Core emitted invalid JSONL.");
                continue;
            }
            auto envelope = RPCEnvelope::read(std::move(*parsed));
            if (!envelope) {
                protocolFailure("Core emitted invalid JSONL.");
                continue;
            }
            handle(std::move(*envelope), generation);
        }
    }

    void handle(RPCEnvelope envelope, std::uint64_t generation) {
        if (envelope.id && envelope.method) {
            handleHostRequest(*envelope.id, *envelope.method, envelope.params.value_or(JSONValue()),
                              generation);
            return;
        }
        if (envelope.id) {
            const auto found = pending_.find(*envelope.id);
            if (found != pending_.end() && found->second.generation == generation) {
                auto entry = takePending(*envelope.id);
                if (envelope.error) {
                    emitDiagnostic("rpc", "Core request failed",
                                   {{"code", std::to_string(envelope.error->code)},
                                    {"message", envelope.error->message}});
                    entry->complete(unexpected(AgentFailure(std::move(*envelope.error))));
                } else {
                    entry->complete(envelope.result.value_or(JSONValue()));
                }
                return;
            }
            if (abandonedIDs_.erase(*envelope.id) != 0) return;
            emitDiagnostic("protocol", "Ignored a late or unknown response",
                           {{"rpcId", *envelope.id}});
            return;
        }
        if (!envelope.method) return;
        const auto& method = *envelope.method;
        if (method == "workspace/diagnostics" && envelope.params) {
            auto event = contract::KAPEditorDiagnosticsEvent::from_json(envelope.params->json());
            if (!event) {
                protocolFailure("Core emitted invalid editor diagnostics.");
                return;
            }
            cancelEditorDiagnostics();
            if (auto handler = handlers_.editorDiagnostics) {
                auto cancelled = std::make_shared<std::atomic<bool>>(false);
                editorDiagnosticsCancelled_ = cancelled;
                postMain([handler, cancelled, event = std::move(event).value()] {
                    if (!cancelled->load()) handler(event);
                });
            }
            return;
        }
        if (method == "agent/event" && envelope.params) {
            const auto* type = envelope.params->member("type");
            if (!envelope.params->objectValue() || !type || !type->is_string()) {
                protocolFailure("Core emitted an invalid agent event.");
                return;
            }
            if (!contract::KAPContract::is_known_agent_event_type(
                    type->get_ref<const std::string&>())) {
                emitDiagnostic("protocol", "Ignored an unsupported agent event type", {});
                return;
            }
            if (!contract::KAPContract::validate_agent_event_params(envelope.params->json())) {
                protocolFailure("Core emitted an invalid agent event.");
                return;
            }
            enqueueEvent(std::move(*envelope.params));
            return;
        }
        if (method == "session/event" && envelope.params) {
            json notification = json::object();
            notification["jsonrpc"] = envelope.jsonrpc;
            notification["method"] = "session/event";
            notification["params"] = envelope.params->json();
            if (!contract::KAPContract::validate(notification, "sessionEventNotification")) {
                protocolFailure("Core emitted an invalid session event.");
                return;
            }
            enqueueEvent(std::move(*envelope.params));
            return;
        }
        emitDiagnostic("protocol", "Ignored notification", {{"method", method}});
    }

    void handleHostRequest(const std::string& id, const std::string& method,
                           const JSONValue& params, std::uint64_t generation) {
        auto text = [&params](const char* key) {
            const auto* m = params.member(key);
            return m && m->is_string() ? m->get<std::string>() : std::string();
        };
        auto link = link_;
        auto answer = [link, id, generation](std::optional<json> result,
                                             std::optional<RPCErrorPayload> error) {
            link->post([id, generation, result = std::move(result),
                        error = std::move(error)](Actor& actor) {
                RPCEnvelope envelope;
                envelope.id = id;
                if (result) envelope.result = JSONValue(*result);
                envelope.error = error;
                (void)actor.enqueue(envelope, generation);
            });
        };
        if (method == "host/credential.get") {
            auto handler = handlers_.credential;
            if (!handler) return answer(json::object(), std::nullopt);
            postMain([handler, answer, provider = text("providerId"), session = text("sessionId"),
                      run = text("runId")] {
                handler(provider, session, run)
                    .then(QtFuture::Launch::Sync, [answer](std::optional<std::string> value) {
                        json result = json::object();
                        if (value) result["credential"] = *value;
                        answer(result, std::nullopt);
                    });
            });
            return;
        }
        if (method == "host/consent.request") {
            auto handler = handlers_.consent;
            if (!handler) return answer(json{{"allowed", false}}, std::nullopt);
            postMain([handler, answer, session = text("sessionId"), run = text("runId"),
                      action = text("action"), reason = text("reason")] {
                handler(session, run, action, reason)
                    .then(QtFuture::Launch::Sync, [answer](bool allowed) {
                        answer(json{{"allowed", allowed}}, std::nullopt);
                    });
            });
            return;
        }
        answer(std::nullopt, RPCErrorPayload{-32601, "Host method not found", std::nullopt});
    }

    void enqueueEvent(JSONValue event) {
        eventBuffer_.push_back(std::move(event));
        if (eventBuffer_.size() >= kEventBatchLimit) {
            flushEvents();
            return;
        }
        if (!eventFlushTimer_) {
            eventFlushTimer_ = timers_->schedule(kEventFlushDelay, [this] {
                eventFlushTimer_.reset();
                flushEvents();
            });
        }
    }

    void flushEvents() {
        if (eventFlushTimer_) {
            timers_->cancel(*eventFlushTimer_);
            eventFlushTimer_.reset();
        }
        std::vector<JSONValue> batch;
        batch.reserve(eventBuffer_.capacity());
        batch.swap(eventBuffer_);
        if (batch.empty()) return;
        if (auto handler = handlers_.event) {
            auto shared = std::make_shared<std::vector<JSONValue>>(std::move(batch));
            postMain([handler, shared] {
                for (const auto& event : *shared) handler(event);
            });
        }
    }

    void receiveStderr(const std::string& text, std::uint64_t generation) {
        if (activeGeneration_ != generation) return;
        auto handler = handlers_.diagnostic;
        if (!handler) return;
        for (auto& line : stderrLines(text, kStderrLinesPerRead)) {
            postMain([handler, line = std::move(line)] { handler("core", line); });
        }
    }

    void emitDiagnostic(const std::string& category, const std::string& message,
                        const std::vector<std::pair<std::string, std::string>>& metadata) {
        auto handler = handlers_.diagnostic;
        if (!handler) return;
        std::string text = message;
        for (std::size_t i = 0; i < metadata.size(); ++i) {
            text += " " + metadata[i].first + "=" + metadata[i].second;
        }
        postMain([handler, category, text = std::move(text)] { handler(category, text); });
    }

    void setState(CoreConnectionState state) {
        state_ = state;
        {
            std::lock_guard guard(link_->snapshotMutex);
            link_->state = state;
        }
        if (auto handler = handlers_.state) postMain([handler, state] { handler(state); });
    }

    void postMain(std::function<void()> fn) {
        if (mainContext_)
            QMetaObject::invokeMethod(mainContext_, std::move(fn), Qt::QueuedConnection);
    }

    void cancelEditorDiagnostics() {
        if (editorDiagnosticsCancelled_) editorDiagnosticsCancelled_->store(true);
        editorDiagnosticsCancelled_.reset();
    }

    // ---- the end of the link ----

    void waitUntil(std::function<bool()> condition, std::chrono::nanoseconds timeout,
                   std::function<void(bool)> done) {
        const std::int64_t deadline = boottimeNow() + timeout.count();
        // Each scheduled poll holds the next one; nothing holds the chain once it has answered.
        auto poll = std::make_shared<std::function<void()>>();
        std::weak_ptr<std::function<void()>> self = poll;
        *poll = [this, condition = std::move(condition), done = std::move(done), deadline, self]() {
            if (condition()) return done(true);
            if (boottimeNow() >= deadline) return done(false);
            timers_->schedule(kWaitPollInterval, [next = self.lock()] { (*next)(); });
        };
        (*poll)();
    }

    void waitForExit(const std::shared_ptr<support::Subprocess>& process,
                     std::chrono::nanoseconds timeout, std::function<void(bool)> done) {
        waitUntil([this, process] { return !processRunning(process); }, timeout, std::move(done));
    }

    void stop(std::function<void()> done) {
        if (stopInProgress_) {
            stopWaiters_.push_back(std::move(done));
            return;
        }
        cancelEditorDiagnostics();
        if (!process_ || !activeGeneration_) {
            setSemanticServers({});
            setState(CoreConnectionState::stopped());
            done();
            return;
        }
        stopInProgress_ = true;
        stopWaiters_.push_back(std::move(done));
        auto process = process_;
        const std::uint64_t generation = *activeGeneration_;
        shuttingDown_ = true;
        setState(CoreConnectionState::stopping());
        auto finishInput = [this, generation] {
            if (writer_ && writer_->generation() == generation) writer_->finish(generation);
        };
        if (processRunning(process)) {
            sendRequest("shutdown", JSONValue::object(), kShutdownTimeout, std::nullopt,
                        [this, process, generation, finishInput](AgentResult<JSONValue>) {
                            if (activeGeneration_ == generation && processRunning(process)) {
                                (void)sendNotification("exit", JSONValue::object(), generation);
                            }
                            finishInput();
                            stopAfterInput(process, generation);
                        });
        } else {
            finishInput();
            stopAfterInput(process, generation);
        }
    }

    void stopAfterInput(std::shared_ptr<support::Subprocess> process, std::uint64_t generation) {
        const std::string pid = std::to_string(process->pid());
        waitForExit(process, 2s, [this, process, generation, pid](bool exited) {
            if (!exited && processRunning(process)) {
                emitDiagnostic("lifecycle",
                               "Core did not exit after graceful shutdown; sending SIGTERM",
                               {{"pid", pid}});
                (void)process->kill_process(SIGTERM);
            }
            waitForExit(process, 1s, [this, process, generation, pid](bool exitedAfterTerm) {
                if (!exitedAfterTerm && processRunning(process)) {
                    emitDiagnostic("lifecycle", "Core did not exit after SIGTERM; sending SIGKILL",
                                   {{"pid", pid}});
                    if (process->pid() > 1) (void)process->kill_process(SIGKILL);
                }
                waitForExit(process, 1s, [this, process, generation, pid](bool exitedAfterKill) {
                    if (!exitedAfterKill) {
                        emitDiagnostic("lifecycle", "Core could not be terminated safely.",
                                       {{"pid", pid}});
                        failPending(unavailable("Core could not be terminated safely."));
                        setState(
                            CoreConnectionState::failed("Core could not be terminated safely."));
                        endStop();
                        return;
                    }
                    waitUntil(
                        [this, generation] {
                            return activeGeneration_ != generation ||
                                   stdoutEOFGeneration_ == generation;
                        },
                        1s,
                        [this, generation](bool ended) {
                            if (ended) {
                                if (activeGeneration_ == generation) {
                                    tearDown();
                                    failPending(unavailable("Core stopped."));
                                    setState(CoreConnectionState::stopped());
                                }
                            } else {
                                const std::string message =
                                    "Core stdout did not complete its final drain.";
                                emitDiagnostic("protocol", message, {});
                                if (activeGeneration_ == generation) {
                                    tearDown();
                                    failPending(invalidProtocol(message));
                                    setState(CoreConnectionState::failed(message));
                                }
                            }
                            endStop();
                        });
                });
            });
        });
    }

    void endStop() {
        stopInProgress_ = false;
        auto waiters = std::move(stopWaiters_);
        stopWaiters_.clear();
        for (auto& waiter : waiters) waiter();
    }

    void processTerminated(int status, std::uint64_t generation) {
        if (activeGeneration_ != generation) {
            emitDiagnostic("lifecycle", "Ignored a stale Core process callback",
                           {{"status", std::to_string(status)}});
            return;
        }
        if (stdoutEOFGeneration_ == generation) {
            finalize(status, generation);
        } else {
            pendingTermination_ = std::make_pair(status, generation);
        }
    }

    void stdoutEnded(bool hasPartialFrame, std::uint64_t generation) {
        if (activeGeneration_ != generation) return;
        stdoutEOFGeneration_ = generation;
        if (hasPartialFrame) protocolFailure("Core stdout ended with a partial JSONL frame.");
        if (pendingTermination_ && pendingTermination_->second == generation) {
            const int status = pendingTermination_->first;
            pendingTermination_.reset();
            finalize(status, generation);
        }
    }

    void finalize(int status, std::uint64_t generation) {
        if (activeGeneration_ != generation) return;
        const bool wasShuttingDown = shuttingDown_;
        const auto reported = reportedFailureGeneration_;
        tearDown();
        failPending(unavailable("Core process exited."));
        if (wasShuttingDown) {
            setState(CoreConnectionState::stopped());
            return;
        }
        if (reported == generation) return;
        setState(CoreConnectionState::failed("Core exited unexpectedly (status " +
                                             std::to_string(status) + ")."));
        emitDiagnostic("lifecycle", "Core exited unexpectedly",
                       {{"status", std::to_string(status)}});
    }

    void tearDown() {
        cancelEditorDiagnostics();
        flushEvents();
        termination_.reset();
        if (activeGeneration_ && reader_ && reader_->generation() == *activeGeneration_)
            reader_->close(*activeGeneration_);
        stderr_.reset();
        if (activeGeneration_ && writer_) writer_->close(*activeGeneration_);
        process_.reset();
        activeGeneration_.reset();
        reportedFailureGeneration_.reset();
        writer_.reset();
        reader_.reset();
        stdoutEOFGeneration_.reset();
        pendingTermination_.reset();
        setSemanticServers({});
        abandonedIDs_.clear();
        abandonedOrder_.clear();
        std::lock_guard guard(link_->snapshotMutex);
        link_->pid.reset();
    }

    void failPending(const KestoError& error) {
        auto taken = std::move(pending_);
        pending_.clear();
        for (auto& [id, entry] : taken) {
            timers_->cancel(entry.timeout);
            entry.registration.reset();
            entry.complete(unexpected(AgentFailure(error)));
        }
    }

    void protocolFailure(const std::string& message) {
        if (!activeGeneration_ || reportedFailureGeneration_ == activeGeneration_ || !process_)
            return;
        const std::uint64_t generation = *activeGeneration_;
        reportedFailureGeneration_ = generation;
        emitDiagnostic("protocol", message, {});
        setState(CoreConnectionState::failed(message));
        if (writer_) writer_->close(generation);
        if (processRunning(process_)) (void)process_->kill_process(SIGTERM);
        escalate(process_, generation);
        failPending(invalidProtocol(message));
    }

    void escalate(std::shared_ptr<support::Subprocess> process, std::uint64_t generation) {
        waitForExit(process, 1s, [this, process, generation](bool exited) {
            if (exited || !processRunning(process) || activeGeneration_ != generation) return;
            emitDiagnostic("lifecycle",
                           "Core ignored SIGTERM after a protocol failure; sending SIGKILL",
                           {{"pid", std::to_string(process->pid())}});
            if (process->pid() > 1) (void)process->kill_process(SIGKILL);
        });
    }

    void stdinWriteFailed(const AgentStdinWriterError& error, std::uint64_t generation) {
        if (activeGeneration_ != generation || reportedFailureGeneration_ == generation ||
            shuttingDown_ || !process_) {
            return;
        }
        reportedFailureGeneration_ = generation;
        cancelEditorDiagnostics();
        const std::string message = "Core stdin became unavailable.";
        emitDiagnostic("protocol", message, {{"reason", error.name()}});
        setState(CoreConnectionState::failed(message));
        if (writer_) writer_->close(generation);
        failPending(unavailable(message));
        if (processRunning(process_)) (void)process_->kill_process(SIGTERM);
        escalate(process_, generation);
    }

    // Called once, on the actor thread, before the actor goes away: nothing may outlive it.
    void destroyNow() {
        failPending(unavailable("Core stopped."));
        if (process_) tearDown();
        termination_.reset();
        stderr_.reset();
        writer_.reset();
        reader_.reset();
        timers_.reset();
    }

    void setNegotiatedMaxMessageBytes(std::int64_t value) {
        negotiatedMaxMessageBytes_ = value;
        std::lock_guard guard(link_->snapshotMutex);
        link_->maxMessageBytes = value;
    }

    void setSemanticServers(std::vector<SemanticServerDescriptor> servers) {
        std::lock_guard guard(link_->snapshotMutex);
        link_->servers = std::move(servers);
    }

    std::shared_ptr<ActorLink> link_;
    QObject* mainContext_;
    AgentProcessHandlers handlers_;
    std::unique_ptr<BoottimeTimers> timers_;

    CoreConnectionState state_;
    std::int64_t negotiatedMaxMessageBytes_ = kDefaultMaxMessageBytes;
    std::shared_ptr<support::Subprocess> process_;
    std::unique_ptr<AgentStdinWriter> writer_;
    std::unique_ptr<AgentStdoutReader> reader_;
    std::unique_ptr<StderrDrain> stderr_;
    std::unique_ptr<TerminationWatch> termination_;
    std::optional<std::uint64_t> stdoutEOFGeneration_;
    std::optional<std::pair<int, std::uint64_t>> pendingTermination_;
    std::vector<JSONValue> eventBuffer_;
    std::optional<BoottimeTimers::Id> eventFlushTimer_;
    std::shared_ptr<std::atomic<bool>> editorDiagnosticsCancelled_;
    std::uint64_t nextRequestID_ = 1;
    std::unordered_map<std::string, PendingRequest> pending_;
    std::set<std::string> abandonedIDs_;
    std::deque<std::string> abandonedOrder_;
    std::uint64_t nextProcessGeneration_ = 0;
    std::optional<std::uint64_t> activeGeneration_;
    std::optional<std::uint64_t> reportedFailureGeneration_;
    bool shuttingDown_ = false;
    bool stopInProgress_ = false;
    std::vector<std::function<void()>> stopWaiters_;
};

bool ActorLink::post(std::function<void(AgentProcess::Actor&)> fn) {
    std::lock_guard guard(mutex);
    if (!actor) return false;
    auto* target = actor;
    QMetaObject::invokeMethod(
        target, [target, fn = std::move(fn)] { fn(*target); }, Qt::QueuedConnection);
    return true;
}

namespace {

template <class T>
std::shared_ptr<QPromise<T>> startedPromise() {
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    return promise;
}

template <class T>
void fulfil(const std::shared_ptr<QPromise<T>>& promise, T value) {
    promise->addResult(std::move(value));
    promise->finish();
}

}  // namespace

AgentProcess::AgentProcess(QObject* mainContext)
    : thread_(std::make_unique<QThread>()), link_(std::make_shared<ActorLink>()) {
    actor_ = new Actor(link_, mainContext);
    actor_->moveToThread(thread_.get());
    thread_->setObjectName("com.kesto.agent-process");
    thread_->start();
    QMetaObject::invokeMethod(
        actor_, [actor = actor_] { actor->initialise(); }, Qt::BlockingQueuedConnection);
    std::lock_guard guard(link_->mutex);
    link_->actor = actor_;
}

AgentProcess::~AgentProcess() {
    {
        std::lock_guard guard(link_->mutex);
        link_->actor = nullptr;
    }
    QMetaObject::invokeMethod(
        actor_, [actor = actor_] { actor->destroyNow(); }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete actor_;
}

void AgentProcess::configure(AgentProcessHandlers handlers) {
    auto shared = std::make_shared<AgentProcessHandlers>(std::move(handlers));
    link_->post([shared](Actor& actor) { actor.configure(*shared); });
}

QFuture<AgentResult<void>> AgentProcess::start(std::optional<QString> executable,
                                               std::optional<QString> sessionDirectory) {
    auto promise = startedPromise<AgentResult<void>>();
    link_->post([promise, executable, sessionDirectory](Actor& actor) {
        actor.start(executable, sessionDirectory,
                    [promise](AgentResult<void> result) { fulfil(promise, std::move(result)); });
    });
    return promise->future();
}

QFuture<AgentResult<void>> AgentProcess::restart(std::optional<QString> executable,
                                                 std::optional<QString> sessionDirectory) {
    auto promise = startedPromise<AgentResult<void>>();
    link_->post([promise, executable, sessionDirectory](Actor& actor) {
        actor.stopThenLaunch(executable, sessionDirectory, [promise](AgentResult<void> result) {
            fulfil(promise, std::move(result));
        });
    });
    return promise->future();
}

QFuture<void> AgentProcess::stop() {
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    link_->post([promise](Actor& actor) { actor.stop([promise] { promise->finish(); }); });
    return promise->future();
}

QFuture<AgentResult<JSONValue>> AgentProcess::request(std::string method, JSONValue params,
                                                      std::chrono::milliseconds timeout,
                                                      support::CancellationToken token) {
    auto promise = startedPromise<AgentResult<JSONValue>>();
    auto shared = std::make_shared<JSONValue>(std::move(params));
    link_->post([promise, method = std::move(method), shared, timeout, token](Actor& actor) {
        actor.sendRequest(
            method, std::move(*shared), timeout, token,
            [promise](AgentResult<JSONValue> result) { fulfil(promise, std::move(result)); });
    });
    return promise->future();
}

QFuture<AgentResult<void>> AgentProcess::notify(std::string method, JSONValue params) {
    auto promise = startedPromise<AgentResult<void>>();
    auto shared = std::make_shared<JSONValue>(std::move(params));
    link_->post([promise, method = std::move(method), shared](Actor& actor) {
        fulfil(promise, actor.sendNotification(method, std::move(*shared), std::nullopt));
    });
    return promise->future();
}

QFuture<AgentResult<void>> AgentProcess::cancel(std::string sessionID, std::string runID,
                                                std::string reason) {
    auto promise = startedPromise<AgentResult<void>>();
    JSONValue params(json{{"sessionId", sessionID}, {"runId", runID}, {"reason", reason}});
    auto shared = std::make_shared<JSONValue>(std::move(params));
    link_->post([promise, shared](Actor& actor) {
        actor.sendRequest("agent/run.cancel", std::move(*shared), kCancelRunTimeout, std::nullopt,
                          [promise](AgentResult<JSONValue> result) {
                              if (result) {
                                  fulfil(promise, AgentResult<void>());
                              } else {
                                  fulfil(promise,
                                         AgentResult<void>(unexpected(std::move(result).error())));
                              }
                          });
    });
    return promise->future();
}

CoreConnectionState AgentProcess::state() const {
    std::lock_guard guard(link_->snapshotMutex);
    return link_->state;
}

std::int64_t AgentProcess::negotiatedMaxMessageBytes() const {
    std::lock_guard guard(link_->snapshotMutex);
    return link_->maxMessageBytes;
}

std::vector<SemanticServerDescriptor> AgentProcess::semanticServerDescriptors() const {
    std::lock_guard guard(link_->snapshotMutex);
    return link_->servers;
}

std::optional<pid_t> AgentProcess::processIdentifier() const {
    std::lock_guard guard(link_->snapshotMutex);
    return link_->pid;
}

}  // namespace kesto
