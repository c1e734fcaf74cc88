#include "kesto-session-store/agent_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "kesto-session-store/agent_rebase.h"

namespace kesto::store::agent_log {
namespace {

using support::unexpected;

constexpr std::size_t kBackwardPiece = 65536;

// Fills `out` from `offset` completely.
StoreResult<void> read_exact_at(int fd, std::uint64_t offset, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got =
            ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return unexpected(SessionStoreError::io(errno));
        }
        if (got == 0)
            return unexpected(SessionStoreError::io_message("failed to fill whole buffer"));
        done += static_cast<std::size_t>(got);
    }
    return {};
}

SessionStoreError line_too_long() {
    return SessionStoreError::corrupt("agent event line exceeds the event size limit");
}

// The offset where the line that ends at `end` (exclusive, its line feed not included) starts.
StoreResult<std::uint64_t> line_start(int fd, std::uint64_t end) {
    std::string piece;
    std::uint64_t position = end;
    while (position > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kBackwardPiece, position));
        if (auto read = read_exact_at(fd, position - n, piece, n); !read)
            return unexpected(std::move(read).error());
        const std::size_t feed = piece.rfind('\n');
        if (feed != std::string::npos) {
            const std::uint64_t start = position - n + feed + 1;
            if (end - start > kMaxEventBytes) return unexpected(line_too_long());
            return start;
        }
        position -= n;
        if (end - position > kMaxEventBytes) return unexpected(line_too_long());
    }
    return std::uint64_t{0};
}

}  // namespace

StoreResult<void> replay_events(BufferedFile& file, std::optional<std::uint64_t> length,
                                AgentIdentityRegistry& registry, std::uint64_t& last_sequence,
                                std::vector<StoredEvent>* events) {
    std::uint64_t consumed = 0;
    std::string line;
    while (!length || consumed < *length) {
        line.clear();
        auto read = file.read_until('\n', line);
        if (!read) return unexpected(std::move(read).error());
        if (length) {
            consumed = consumed > std::numeric_limits<std::uint64_t>::max() - *read
                           ? std::numeric_limits<std::uint64_t>::max()
                           : consumed + *read;
            if (*read == 0 || consumed > *length) {
                return unexpected(SessionStoreError::corrupt(
                    "agent active window does not start at an event boundary"));
            }
        } else if (*read == 0) {
            break;
        }
        auto event = parse_event_line(line, true, last_sequence + 1);
        if (!event) return unexpected(std::move(event).error());
        if (auto checked = agent_rebase::validate_rebase_payload(*event); !checked)
            return unexpected(std::move(checked).error());
        if (auto applied = agent_reducer::apply_event(registry, *event); !applied)
            return unexpected(std::move(applied).error());
        if (auto counted = check_event_count(event->sequence); !counted)
            return unexpected(std::move(counted).error());
        last_sequence = event->sequence;
        if (events != nullptr) events->push_back(std::move(*event));
    }
    return {};
}

StoreResult<ReplayedPrefix> replay_prefix(int fd, std::uint64_t end_offset) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return unexpected(SessionStoreError::io(errno));
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (duplicate < 0) return unexpected(SessionStoreError::io(errno));
    BufferedFile file{support::UniqueFd(duplicate)};
    ReplayedPrefix replayed;
    std::uint64_t last_sequence = 0;
    if (auto read = replay_events(file, end_offset, replayed.registry, last_sequence, nullptr);
        !read)
        return unexpected(std::move(read).error());
    replayed.next_sequence = last_sequence + 1;
    return replayed;
}

StoreResult<std::uint64_t> find_active_start(
    int fd, std::uint64_t size, const std::unordered_map<std::string, std::string>& revision_gate) {
    if (size == 0) return std::uint64_t{0};
    std::string bytes;
    if (auto read = read_exact_at(fd, size - 1, bytes, 1); !read)
        return unexpected(std::move(read).error());
    std::uint64_t end = bytes[0] == '\n' ? size - 1 : size;
    if (end == 0) return std::uint64_t{0};
    while (true) {
        auto start = line_start(fd, end);
        if (!start) return unexpected(std::move(start).error());
        if (auto read = read_exact_at(fd, *start, bytes, static_cast<std::size_t>(end - *start));
            !read)
            return unexpected(std::move(read).error());
        auto event = parse_event_line(bytes, false, 0);
        if (!event) return unexpected(std::move(event).error());
        if (auto checked = agent_rebase::validate_rebase_payload(*event); !checked)
            return unexpected(std::move(checked).error());
        if (event->type == agent_event_type::kContextRebased) {
            nlohmann::json copy = event->payload;
            auto payload = AgentContextRebasedPayload::from_json_value(std::move(copy));
            if (!payload) return unexpected(SessionStoreError::json(payload.error()));
            if (agent_reducer::contains_message_id(*payload, revision_gate)) return *start;
        }
        if (*start <= 1) return std::uint64_t{0};
        end = *start - 1;
    }
}

}  // namespace kesto::store::agent_log
