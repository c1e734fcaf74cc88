#include "kesto-agent/llm_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include "kesto-agent/logging.h"
#include "kesto-support/ascii.h"
#include "kesto-support/files.h"
#include "kesto-support/json_reader.h"
#include "kesto-support/posix.h"
#include "kesto-support/utf8.h"

namespace kesto::agent {
namespace {

namespace fs = std::filesystem;
using support::Expected;
using support::unexpected;

constexpr std::string_view kTarget = "kesto_agent::llm_log";
constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::uint64_t kSequenceMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kReadBuffer = 8192;

constexpr std::string_view kParentReplaced =
    "session LLM log parent was replaced while the Core was running";
constexpr std::string_view kPathReplaced =
    "session LLM log path was replaced while the Core was running";
constexpr std::string_view kSequenceExhausted = "session LLM log sequence is exhausted";

// ---------------------------------------------------------------------------------------------
// Credentials

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Lower case without separators, so that "X-Api-Key", "x_api_key" and "xApiKey" compare equal.
std::string folded_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '-' || c == '_' || c == '.' || c == ' ') continue;
        out.push_back(support::lower_ascii(c));
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Names of headers, members and query parameters that hold a credential.
bool names_credential(std::string_view name) {
    static constexpr std::array<std::string_view, 4> kExact = {"token", "passwd", "passphrase",
                                                               "credentials"};
    static constexpr std::array<std::string_view, 18> kSuffixes = {
        "authorization", "cookie",     "apikey",         "apitoken",     "accesstoken",
        "refreshtoken",  "idtoken",    "authtoken",      "sessiontoken", "securitytoken",
        "bearertoken",   "secret",     "secretkey",      "privatekey",   "password",
        "credential",    "signingkey", "subscriptionkey"};
    const std::string folded = folded_name(name);
    if (std::find(kExact.begin(), kExact.end(), folded) != kExact.end()) return true;
    return std::any_of(kSuffixes.begin(), kSuffixes.end(),
                       [&](std::string_view suffix) { return ends_with(folded, suffix); });
}

// Query parameters also carry keys under the bare name "key".
bool names_credential_parameter(std::string_view name) {
    return folded_name(name) == "key" || names_credential(name);
}

bool is_token_char(char c) {
    return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' ||
           c == '=';
}

bool starts_with_bearer(std::string_view text, std::size_t at) {
    return support::starts_with_ignoring_ascii_case(text.substr(at), "bearer");
}

// Tokens after "Bearer" and values of credential query parameters, replaced within the text.
// A bearer token inside running text is taken only from 8 characters on, so that prose such as
// "the bearer of" stays readable; a text that is a bearer value as a whole is always replaced.
std::string redact_text(const std::string& text) {
    std::size_t lead = 0;
    while (lead < text.size() && (text[lead] == ' ' || text[lead] == '\t')) ++lead;
    if (starts_with_bearer(text, lead) && lead + 6 < text.size() &&
        (text[lead + 6] == ' ' || text[lead + 6] == '\t')) {
        return std::string(kRedacted);
    }

    std::string out;
    std::size_t copied = 0;
    auto replace = [&](std::size_t from, std::size_t to) {
        out.append(text, copied, from - copied);
        out.append(kRedacted);
        copied = to;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if ((c == 'b' || c == 'B') && (i == 0 || !is_alnum(text[i - 1])) &&
            starts_with_bearer(text, i)) {
            std::size_t j = i + 6;
            std::size_t spaces = j;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
            std::size_t end = j;
            while (end < text.size() && is_token_char(text[end])) ++end;
            if (j > spaces && end - j >= 8) {
                replace(j, end);
                i = end;
                continue;
            }
            i += 6;
            continue;
        }
        if (c == '?' || c == '&') {
            std::size_t name_end = i + 1;
            while (name_end < text.size() && (is_alnum(text[name_end]) || text[name_end] == '_' ||
                                              text[name_end] == '-' || text[name_end] == '.')) {
                ++name_end;
            }
            if (name_end < text.size() && text[name_end] == '=' && name_end > i + 1 &&
                names_credential_parameter(
                    std::string_view(text).substr(i + 1, name_end - i - 1))) {
                std::size_t end = name_end + 1;
                while (end < text.size() && std::string_view("&# \t\r\n\"'<>").find(text[end]) ==
                                                std::string_view::npos) {
                    ++end;
                }
                if (end > name_end + 1) {
                    replace(name_end + 1, end);
                    i = end;
                    continue;
                }
            }
        }
        ++i;
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

void redact_value(nlohmann::json& value) {
    if (!value.is_null()) value = kRedacted;
}

bool is_credential_name(const nlohmann::json& value) {
    return value.is_string() && names_credential(value.get_ref<const std::string&>());
}

}  // namespace

void redact_credentials(nlohmann::json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        std::string redacted = redact_text(text);
        if (redacted != text) text = std::move(redacted);
        return;
    }
    if (value.is_array()) {
        for (auto& item : value) redact_credentials(item);
        // A header as a [name, value] pair.
        if (value.size() == 2 && is_credential_name(value[0])) redact_value(value[1]);
        return;
    }
    if (!value.is_object()) return;
    for (auto& [key, member] : value.items()) {
        if (names_credential(key)) {
            redact_value(member);
        } else {
            redact_credentials(member);
        }
    }
    // A header as {"name": ..., "value": ...}.
    for (const char* name_key : {"name", "key", "header"}) {
        auto name = value.find(name_key);
        auto content = value.find("value");
        if (name != value.end() && content != value.end() && is_credential_name(*name)) {
            redact_value(*content);
        }
    }
}

namespace {

// ---------------------------------------------------------------------------------------------
// Files

std::string os_error(const char* operation, const fs::path& path, int error_number) {
    return support::FileError{operation, path, support::errno_text(error_number), error_number}
        .describe();
}

LlmFileIdentity identity_of(const struct stat& info) {
    return {info.st_dev, info.st_ino};
}

Expected<struct stat, std::string> lstat_path(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return unexpected(os_error("lstat", path, errno));
    return info;
}

Expected<struct stat, std::string> fstat_open(int fd, const fs::path& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return unexpected(os_error("fstat", path, errno));
    return info;
}

Expected<void, std::string> sync_file(int fd, const fs::path& path) {
    if (const int error = support::sync_retrying(fd))
        return unexpected(os_error("fsync", path, error));
    return {};
}

Expected<void, std::string> sync_folder(const fs::path& directory) {
    if (const int error = support::sync_directory(directory)) {
        return unexpected(os_error("fsync", directory, error));
    }
    return {};
}

Expected<void, std::string> truncate_to(int fd, const fs::path& path, std::uint64_t length) {
    int result;
    do {
        result = ::ftruncate(fd, static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    if (result != 0) return unexpected(os_error("ftruncate", path, errno));
    return {};
}

// Both the directory and the segment must still be the ones the log was opened on.
Expected<void, std::string> verify_llm_log_identity(const fs::path& session_directory,
                                                    const LlmFileIdentity& directory_identity,
                                                    const fs::path& active_path, int fd) {
    auto directory = lstat_path(session_directory);
    if (!directory) return unexpected(std::move(directory).error());
    if (!S_ISDIR(directory->st_mode) || identity_of(*directory) != directory_identity) {
        return unexpected(std::string(kParentReplaced));
    }
    auto active = lstat_path(active_path);
    if (!active) return unexpected(std::move(active).error());
    auto open_file = fstat_open(fd, active_path);
    if (!open_file) return unexpected(std::move(open_file).error());
    if (!S_ISREG(active->st_mode) || identity_of(*active) != identity_of(*open_file)) {
        return unexpected(std::string(kPathReplaced));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Archives

struct Archive {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    fs::path path;
};

// A decimal unsigned 64-bit number; a leading plus sign is accepted.
std::optional<std::uint64_t> parse_sequence(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kSequenceMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> archive_numbers(std::string_view name) {
    static constexpr std::string_view kPrefix = "llm-";
    static constexpr std::string_view kSuffix = ".jsonl";
    if (name.size() < kPrefix.size() + kSuffix.size() ||
        name.substr(0, kPrefix.size()) != kPrefix || !ends_with(name, kSuffix) ||
        !support::is_valid_utf8(name)) {
        return std::nullopt;
    }
    const std::string_view middle =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    const std::size_t dash = middle.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = parse_sequence(middle.substr(0, dash));
    const auto last = parse_sequence(middle.substr(dash + 1));
    if (!first || !last || *first < 1 || *first > *last) return std::nullopt;
    return std::pair{*first, *last};
}

// The archives of the session directory by sequence; they must follow one another without gaps.
Expected<std::vector<Archive>, std::string> list_llm_archives(const fs::path& session_directory) {
    auto names = support::list_directory(session_directory);
    if (!names) return unexpected(names.error().describe());
    std::vector<Archive> archives;
    for (const std::string& name : *names) {
        if (auto numbers = archive_numbers(name)) {
            archives.push_back({numbers->first, numbers->second, session_directory / name});
        }
    }
    for (const Archive& archive : archives) {
        auto info = lstat_path(archive.path);
        if (!info) return unexpected(std::move(info).error());
        if (!S_ISREG(info->st_mode)) {
            return unexpected(std::string("session LLM log archive is not a regular file"));
        }
    }
    std::stable_sort(archives.begin(), archives.end(),
                     [](const Archive& a, const Archive& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < archives.size(); ++i) {
        const std::uint64_t previous = archives[i - 1].last;
        if (previous == kSequenceMax || archives[i].first != previous + 1) {
            return unexpected(std::string("session LLM log archives are discontinuous"));
        }
    }
    return archives;
}

Expected<std::uint64_t, std::string> expected_first_sequence(const fs::path& session_directory) {
    auto archives = list_llm_archives(session_directory);
    if (!archives) return unexpected(std::move(archives).error());
    if (archives->empty()) return std::uint64_t{1};
    const std::uint64_t last = archives->back().last;
    if (last == kSequenceMax) return unexpected(std::string(kSequenceExhausted));
    return last + 1;
}

// ---------------------------------------------------------------------------------------------
// The active segment

struct SegmentScan {
    std::optional<std::uint64_t> first;  // absent for a segment without a complete line
    std::uint64_t next = 0;
    bool repaired = false;
};

std::optional<std::uint64_t> sequence_of(const nlohmann::json& line) {
    auto it = line.find("sequence");
    if (it == line.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return std::nullopt;
}

bool has_schema_version(const nlohmann::json& line) {
    auto it = line.find("schemaVersion");
    return it != line.end() && it->is_string() && it->get_ref<const std::string&>() == "2";
}

// Reads the segment once, keeping its first and last complete lines, and cuts off a partial last
// line left by a process that ended in the middle of a write.
Expected<SegmentScan, std::string> validate_active_segment(int fd, const fs::path& path) {
    std::optional<std::string> first;
    std::optional<std::string> last;
    std::string current;
    std::uint64_t offset = 0;
    std::uint64_t complete_end = 0;
    std::array<char, kReadBuffer> buffer;
    for (;;) {
        const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (count < 0) {
            if (errno == EINTR) continue;
            return unexpected(os_error("read", path, errno));
        }
        if (count == 0) break;
        const auto length = static_cast<std::uint64_t>(count);
        if (offset > kSequenceMax - length) {
            return unexpected(std::string("session LLM log length is exhausted"));
        }
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(count));
        std::size_t start = 0;
        while (start < chunk.size()) {
            const std::size_t feed = chunk.find('\n', start);
            if (feed == std::string_view::npos) {
                current.append(chunk.substr(start));
                break;
            }
            current.append(chunk.substr(start, feed - start));
            complete_end = offset + feed + 1;
            if (!first) first = current;
            last = std::move(current);
            current.clear();
            start = feed + 1;
        }
        offset += length;
    }

    SegmentScan scan;
    if (offset > complete_end) {
        auto cut = truncate_to(fd, path, complete_end);
        if (!cut) return unexpected(std::move(cut).error());
        scan.repaired = true;
    }
    if (!last) {
        scan.next = 0;
        return scan;
    }
    auto head = support::parse_json(*first);
    if (!head) return unexpected("session LLM log head is invalid: " + head.error().display());
    auto tail = support::parse_json(*last);
    if (!tail) return unexpected("session LLM log tail is invalid: " + tail.error().display());
    if (!head->is_object() || !tail->is_object() || !has_schema_version(*head) ||
        !has_schema_version(*tail)) {
        return unexpected(std::string("session LLM log schema version is invalid"));
    }
    const auto first_sequence = sequence_of(*head);
    if (!first_sequence || *first_sequence < 1) {
        return unexpected(std::string("session LLM log first sequence is invalid"));
    }
    const auto last_sequence = sequence_of(*tail);
    if (!last_sequence || *last_sequence < 1) {
        return unexpected(std::string("session LLM log sequence is invalid"));
    }
    if (*last_sequence == kSequenceMax) return unexpected(std::string(kSequenceExhausted));
    scan.first = *first_sequence;
    scan.next = *last_sequence + 1;
    return scan;
}

// First use of a session's log in this process.
Expected<LlmSegmentState, std::string> open_session_log(const fs::path& session_directory,
                                                        const std::string& workspace_id,
                                                        const std::string& session_id) {
    LlmSegmentState state;
    state.session_directory = session_directory;
    auto directory = lstat_path(session_directory);
    if (!directory) return unexpected(std::move(directory).error());
    if (!S_ISDIR(directory->st_mode)) {
        return unexpected(std::string("session LLM log parent is not a real directory"));
    }
    state.directory_identity = identity_of(*directory);

    state.active_path = session_directory / "llm.jsonl";
    struct stat existing {};
    if (::lstat(state.active_path.c_str(), &existing) != 0) {
        if (errno != ENOENT) return unexpected(os_error("lstat", state.active_path, errno));
    } else if (!S_ISREG(existing.st_mode)) {
        return unexpected(std::string("session LLM log path is not a regular file"));
    }

    const auto mode = static_cast<mode_t>(support::FileMode::Private);
    support::UniqueFd fd(support::open_retrying(
        state.active_path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return unexpected(os_error("open", state.active_path, errno));
    auto verified = verify_llm_log_identity(session_directory, state.directory_identity,
                                            state.active_path, fd.get());
    if (!verified) return unexpected(std::move(verified).error());
    int changed;
    do {
        changed = ::fchmod(fd.get(), mode);
    } while (changed != 0 && errno == EINTR);
    if (changed != 0) return unexpected(os_error("fchmod", state.active_path, errno));

    auto expected_first = expected_first_sequence(session_directory);
    if (!expected_first) return unexpected(std::move(expected_first).error());
    auto scan = validate_active_segment(fd.get(), state.active_path);
    if (!scan) return unexpected(std::move(scan).error());
    if (!scan->first) {
        state.segment_first = *expected_first;
        state.next_sequence = *expected_first;
    } else {
        if (*scan->first != *expected_first) {
            return unexpected(std::string("session LLM log segment sequence is discontinuous"));
        }
        state.segment_first = *scan->first;
        state.next_sequence = scan->next;
    }
    if (scan->repaired) {
        log::warn(
            kTarget, "repaired a partial session LLM log tail",
            {{"category", "llm_log"}, {"workspace_id", workspace_id}, {"session_id", session_id}});
    }
    auto info = fstat_open(fd.get(), state.active_path);
    if (!info) return unexpected(std::move(info).error());
    state.file_identity = identity_of(*info);
    return state;
}

// The active segment opened for appending, provided it is still the file the log knows.
Expected<support::UniqueFd, std::string> reopen_active_segment(const LlmSegmentState& state) {
    support::UniqueFd fd(
        support::open_retrying(state.active_path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        // O_NOFOLLOW refuses a symbolic link put in the segment's place.
        if (errno == ELOOP) return unexpected(std::string(kPathReplaced));
        return unexpected(os_error("open", state.active_path, errno));
    }
    auto verified = verify_llm_log_identity(state.session_directory, state.directory_identity,
                                            state.active_path, fd.get());
    if (!verified) return unexpected(std::move(verified).error());
    auto info = fstat_open(fd.get(), state.active_path);
    if (!info) return unexpected(std::move(info).error());
    if (identity_of(*info) != state.file_identity) return unexpected(std::string(kPathReplaced));
    return fd;
}

// Archives the full segment, starts an empty one and keeps the newest archives only.
Expected<void, std::string> rotate(LlmSegmentState& state, int active_fd) {
    auto synced = sync_file(active_fd, state.active_path);
    if (!synced) return synced;
    if (state.next_sequence == 0) {
        return unexpected(std::string("session LLM log segment has no final sequence"));
    }
    const fs::path archive =
        state.session_directory / ("llm-" + std::to_string(state.segment_first) + "-" +
                                   std::to_string(state.next_sequence - 1) + ".jsonl");
    struct stat existing {};
    if (::stat(archive.c_str(), &existing) == 0) {
        return unexpected(std::string("session LLM log archive already exists"));
    }
    if (::rename(state.active_path.c_str(), archive.c_str()) != 0) {
        return unexpected(os_error("rename", state.active_path, errno));
    }
    if (auto r = sync_folder(state.session_directory); !r) return r;

    const auto mode = static_cast<mode_t>(support::FileMode::Private);
    support::UniqueFd fd(support::open_retrying(
        state.active_path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return unexpected(os_error("open", state.active_path, errno));
    int changed;
    do {
        changed = ::fchmod(fd.get(), mode);
    } while (changed != 0 && errno == EINTR);
    if (changed != 0) return unexpected(os_error("fchmod", state.active_path, errno));
    if (auto r = verify_llm_log_identity(state.session_directory, state.directory_identity,
                                         state.active_path, fd.get());
        !r) {
        return r;
    }
    if (auto r = sync_file(fd.get(), state.active_path); !r) return r;
    if (auto r = sync_folder(state.session_directory); !r) return r;
    auto info = fstat_open(fd.get(), state.active_path);
    if (!info) return unexpected(std::move(info).error());

    state.file_identity = identity_of(*info);
    state.segment_first = state.next_sequence;

    auto archives = list_llm_archives(state.session_directory);
    if (!archives) return unexpected(std::move(archives).error());
    if (archives->size() > kLlmLogArchiveLimit) {
        const std::size_t surplus = archives->size() - kLlmLogArchiveLimit;
        for (std::size_t i = 0; i < surplus; ++i) {
            if (::unlink((*archives)[i].path.c_str()) != 0) {
                return unexpected(os_error("unlink", (*archives)[i].path, errno));
            }
        }
        if (auto r = sync_folder(state.session_directory); !r) return r;
    }
    return {};
}

nlohmann::json line_object(LlmLogRecord&& record) {
    nlohmann::json line = nlohmann::json::object();
    if (auto* request = std::get_if<LlmLogRequest>(&record)) {
        line["trace"] = request->trace.to_json_value();
        line["type"] = "request";
        line["payload"] = std::move(request->payload);
        return line;
    }
    auto& response = std::get<LlmLogResponse>(record);
    line["trace"] = response.trace.to_json_value();
    line["type"] = "response";
    line["status"] = std::move(response.status);
    if (response.payload) line["payload"] = std::move(*response.payload);
    if (response.error) line["error"] = std::move(*response.error);
    return line;
}

// Everything a line may carry from the provider, without credentials.
void redact_record(LlmLogRecord& record) {
    if (auto* request = std::get_if<LlmLogRequest>(&record)) {
        redact_credentials(request->payload);
        return;
    }
    auto& response = std::get<LlmLogResponse>(record);
    response.status = redact_text(response.status);
    if (response.payload) redact_credentials(*response.payload);
    if (response.error) redact_credentials(*response.error);
}

const protocol::LlmLogTrace& trace_of(const LlmLogRecord& record) {
    return std::visit([](const auto& r) -> const protocol::LlmLogTrace& { return r.trace; },
                      record);
}

}  // namespace

std::shared_ptr<SessionLlmLog> SessionLlmLog::create(SessionDirectoryResolver session_directory,
                                                     LlmLogOptions options) {
    return std::shared_ptr<SessionLlmLog>(
        new SessionLlmLog(std::move(session_directory), std::move(options)));
}

SessionLlmLog::SessionLlmLog(SessionDirectoryResolver session_directory, LlmLogOptions options)
    : session_directory_(std::move(session_directory)), options_(std::move(options)) {
    if (!options_.clock) {
        options_.clock = [] {
            return std::chrono::time_point_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now());
        };
    }
}

Expected<void, std::string> SessionLlmLog::record(LlmLogRecord record) {
    try {
        redact_record(record);
        protocol::LlmLogTrace trace = trace_of(record);
        return append(line_object(std::move(record)), trace);
    } catch (const std::exception& failure) {
        return unexpected("LLM log writer task failed: " + std::string(failure.what()));
    } catch (...) {
        return unexpected(std::string("LLM log writer task failed: unknown failure"));
    }
}

Expected<void, std::string> SessionLlmLog::append(nlohmann::json line,
                                                  const protocol::LlmLogTrace& trace) {
    std::lock_guard lock(mutex_);
    const auto key = std::pair{trace.workspace_id, trace.session_id};
    auto entry = segments_.find(key);
    if (entry == segments_.end()) {
        auto directory = session_directory_(trace.workspace_id, trace.session_id);
        if (!directory) return unexpected(std::move(directory).error());
        auto opened = open_session_log(*directory, trace.workspace_id, trace.session_id);
        if (!opened) return unexpected(std::move(opened).error());
        entry = segments_.emplace(key, std::move(*opened)).first;
    }
    LlmSegmentState& state = entry->second;

    line["schemaVersion"] = "2";
    line["timestamp"] = support::format_rfc3339_offset(options_.clock());
    line["sequence"] = state.next_sequence;
    std::string text;
    try {
        text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        if (text.size() > options_.record_bytes) {
            line["payload"] = {
                {"originalBytes", text.size()}, {"reason", "recordSizeLimit"}, {"truncated", true}};
            text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        }
    } catch (const nlohmann::json::exception& failure) {
        return unexpected(std::string(failure.what()));
    }
    text.push_back('\n');

    if (state.next_sequence == kSequenceMax) return unexpected(std::string(kSequenceExhausted));

    {
        auto fd = reopen_active_segment(state);
        if (!fd) return unexpected(std::move(fd).error());
        auto info = fstat_open(fd->get(), state.active_path);
        if (!info) return unexpected(std::move(info).error());
        const auto size = static_cast<std::uint64_t>(info->st_size);
        if (size != 0 && size + text.size() > options_.segment_bytes) {
            auto rotated = rotate(state, fd->get());
            if (!rotated) return rotated;
        }
    }

    auto fd = reopen_active_segment(state);
    if (!fd) return unexpected(std::move(fd).error());
    auto info = fstat_open(fd->get(), state.active_path);
    if (!info) return unexpected(std::move(info).error());
    if (const int failed = support::write_all(fd->get(), text); failed != 0) {
        // Whatever part of the line reached the file goes again, so that the next record does
        // not follow a fragment.
        (void)truncate_to(fd->get(), state.active_path, static_cast<std::uint64_t>(info->st_size));
        return unexpected(os_error("write", state.active_path, failed));
    }
    ++state.next_sequence;
    return {};
}

}  // namespace kesto::agent
