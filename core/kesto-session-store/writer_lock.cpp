#include "kesto-session-store/writer_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-support/utf8.h"

namespace kesto::protocol::read {
template struct TextReading<store::WriterOwner>;
}  // namespace kesto::protocol::read

namespace kesto::store::writer_lock {
namespace {

using support::unexpected;

constexpr int kAttempts = 20;
constexpr auto kPause = std::chrono::milliseconds(50);
constexpr std::size_t kMaxRecordBytes = 8192;

enum class Attempt { Held, Busy };

StoreResult<Attempt> try_lock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Attempt::Held;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Attempt::Busy;
        return unexpected(SessionStoreError::io(errno));
    }
}

StoreResult<void> write_owner(int fd) {
    auto own = process_identity(::getpid());
    if (!own) return unexpected(std::move(own).error());
    while (::ftruncate(fd, 0) != 0) {
        if (errno != EINTR) return unexpected(SessionStoreError::io(errno));
    }
    if (::lseek(fd, 0, SEEK_SET) < 0) return unexpected(SessionStoreError::io(errno));
    std::string object = owner_line(*own);
    object.pop_back();
    if (const int error = support::write_all(fd, object)) {
        return unexpected(SessionStoreError::json_message("failed to write owner record: " +
                                                          support::errno_text(error)));
    }
    if (const int error = support::write_all(fd, "\n"))
        return unexpected(SessionStoreError::io(error));
    if (const int error = support::sync_retrying(fd))
        return unexpected(SessionStoreError::io(error));
    return {};
}

// Up to 20 attempts 50 ms apart; writes the record when one succeeds and `write` is set.
StoreResult<bool> retry(int fd, bool write) {
    for (int i = 0; i < kAttempts; ++i) {
        auto attempt = try_lock(fd);
        if (!attempt) return unexpected(std::move(attempt).error());
        if (*attempt == Attempt::Held) {
            if (write) {
                if (auto written = write_owner(fd); !written)
                    return unexpected(std::move(written).error());
            }
            return true;
        }
        std::this_thread::sleep_for(kPause);
    }
    return false;
}

StoreResult<void> try_acquire_with_retry(int fd) {
    auto acquired = retry(fd, true);
    if (!acquired) return unexpected(std::move(acquired).error());
    if (!*acquired) return unexpected(SessionStoreError::of(SessionStoreError::Kind::WriterBusy));
    return {};
}

SessionStoreError busy() {
    return SessionStoreError::of(SessionStoreError::Kind::WriterBusy);
}

StoreLogField field(std::string name, std::int64_t value) {
    return {std::move(name), value};
}

void log(const StoreLogger& logger, StoreLogLevel level, std::string_view message,
         std::vector<StoreLogField> fields) {
    fields.insert(fields.begin(), StoreLogField{"category", std::string("session_store")});
    emit(logger, StoreLogEvent{level, kTarget, message, std::move(fields)});
}

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The start time of the system, seconds since the epoch ("btime" of /proc/stat).
std::optional<std::uint64_t> boot_time() {
    auto stat = read_small_file("/proc/stat");
    if (!stat) return std::nullopt;
    const auto at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(stat->c_str() + at + 7, nullptr, 10);
}

// The recorded parent is still the holder's parent process only when it runs and started no
// later than the holder (a parent always starts before its child; a later start is a reused pid).
std::optional<WriterOwner> recorded_parent_identity(const WriterOwner& owner) {
    if (owner.parent_pid == 0) return std::nullopt;
    auto parent = process_identity(static_cast<pid_t>(owner.parent_pid));
    if (!parent) return std::nullopt;
    return *parent;
}

}  // namespace

std::string owner_line(const WriterOwner& owner) {
    std::string line = protocol::write::to_direct(owner);
    line.push_back('\n');
    return line;
}

std::optional<WriterOwner> read_owner(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return std::nullopt;
    std::string bytes(kMaxRecordBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled == 0 || filled > kMaxRecordBytes) return std::nullopt;
    bytes.resize(filled);
    auto owner = protocol::read::from_json_text<WriterOwner>(bytes);
    if (!owner || owner->schema_version != 1) return std::nullopt;
    return std::move(*owner);
}

StoreResult<WriterOwner> process_identity(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    auto stat = read_small_file(base + "/stat");
    // The command name may hold spaces and parentheses: the fields follow its last ")".
    const auto close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos) return unexpected(SessionStoreError::io(ESRCH));
    std::istringstream fields(stat->substr(close + 1));
    std::string state;
    long long parent = 0;
    fields >> state >> parent;
    std::string skipped;
    // Fields 5 to 21 come before the start time (field 22), in clock ticks since boot.
    for (int i = 5; i <= 21; ++i) fields >> skipped;
    unsigned long long start_ticks = 0;
    fields >> start_ticks;
    if (!fields || state == "Z") return unexpected(SessionStoreError::io(ESRCH));

    auto status = read_small_file(base + "/status");
    const auto uid_at = status ? status->find("\nUid:") : std::string::npos;
    if (uid_at == std::string::npos) return unexpected(SessionStoreError::io(ESRCH));
    std::istringstream uids(status->substr(uid_at + 5));
    unsigned long real_uid = 0, effective_uid = 0;
    uids >> real_uid >> effective_uid;

    std::string exe(4096, '\0');
    const ssize_t length = ::readlink((base + "/exe").c_str(), exe.data(), exe.size());
    if (length <= 0) return unexpected(SessionStoreError::io(errno));
    exe.resize(static_cast<std::size_t>(length));
    if (!support::is_valid_utf8(exe))
        return unexpected(SessionStoreError::io_message("invalid process path"));

    auto boot = boot_time();
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (!boot || ticks_per_second <= 0) return unexpected(SessionStoreError::io(ENOENT));
    const auto tps = static_cast<unsigned long long>(ticks_per_second);

    WriterOwner identity;
    identity.pid = static_cast<std::uint32_t>(pid);
    identity.parent_pid = static_cast<std::uint32_t>(parent);
    identity.uid = static_cast<std::uint32_t>(effective_uid);
    identity.process_start_seconds = *boot + start_ticks / tps;
    identity.process_start_microseconds = (start_ticks % tps) * 1000000ULL / tps;
    identity.executable_path = std::move(exe);
    return identity;
}

bool is_verified_orphan(const WriterOwner& owner, const WriterOwner& live, const WriterOwner& own,
                        const std::optional<WriterOwner>& recorded_parent) {
    if (owner.pid < 2 || owner.pid == own.pid || live.pid != owner.pid) return false;
    if (owner.uid != live.uid || owner.uid != own.uid) return false;
    if (owner.process_start_seconds != live.process_start_seconds ||
        owner.process_start_microseconds != live.process_start_microseconds)
        return false;
    if (owner.executable_path != live.executable_path ||
        owner.executable_path != own.executable_path)
        return false;
    if (live.parent_pid == owner.parent_pid) return false;
    if (!recorded_parent) return true;
    // A process now under the recorded parent's identifier that started after the holder cannot be
    // the holder's parent.
    const auto started = [](const WriterOwner& identity) {
        return std::pair(identity.process_start_seconds, identity.process_start_microseconds);
    };
    return started(*recorded_parent) > started(owner);
}

StoreResult<void> acquire(int fd, const StoreLogger& logger) {
    auto first = try_lock(fd);
    if (!first) return unexpected(std::move(first).error());
    if (*first == Attempt::Held) return write_owner(fd);

    auto owner = read_owner(fd);
    if (!owner) {
        log(logger, StoreLogLevel::Warn, "writer lock is busy without valid owner metadata", {});
        return unexpected(busy());
    }
    auto own = process_identity(::getpid());
    if (!own) return unexpected(std::move(own).error());
    auto live = process_identity(static_cast<pid_t>(owner->pid));
    if (!live) return try_acquire_with_retry(fd);
    if (!is_verified_orphan(*owner, *live, *own, recorded_parent_identity(*owner))) {
        log(logger, StoreLogLevel::Warn,
            "writer lock owner is active or could not be verified as a Kesto orphan",
            {field("owner_pid", owner->pid), field("owner_parent_pid", live->parent_pid)});
        return unexpected(busy());
    }

    log(logger, StoreLogLevel::Warn, "terminating verified orphaned Kesto session writer",
        {field("owner_pid", owner->pid)});
    if (::kill(static_cast<pid_t>(owner->pid), SIGTERM) != 0 && errno != ESRCH)
        return try_acquire_with_retry(fd);
    auto after_term = retry(fd, true);
    if (!after_term) return unexpected(std::move(after_term).error());
    if (*after_term) {
        log(logger, StoreLogLevel::Info, "recovered session writer lock after SIGTERM",
            {field("recovered_owner_pid", owner->pid)});
        return {};
    }

    auto again = read_owner(fd);
    if (!again) return unexpected(busy());
    auto live_again = process_identity(static_cast<pid_t>(again->pid));
    if (!live_again) return try_acquire_with_retry(fd);
    if (*again != *owner ||
        !is_verified_orphan(*owner, *live_again, *own, recorded_parent_identity(*owner)))
        return unexpected(busy());

    log(logger, StoreLogLevel::Warn,
        "orphaned Kesto session writer ignored SIGTERM; sending SIGKILL",
        {field("owner_pid", owner->pid)});
    if (::kill(static_cast<pid_t>(owner->pid), SIGKILL) != 0 && errno != ESRCH)
        return try_acquire_with_retry(fd);
    auto after_kill = retry(fd, false);
    if (!after_kill) return unexpected(std::move(after_kill).error());
    if (!*after_kill) return unexpected(busy());
    if (auto written = write_owner(fd); !written) return written;
    log(logger, StoreLogLevel::Info, "recovered session writer lock after SIGKILL",
        {field("recovered_owner_pid", owner->pid)});
    return {};
}

}  // namespace kesto::store::writer_lock
