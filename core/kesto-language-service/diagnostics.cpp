#include "kesto-language-service/diagnostics.h"

#include <algorithm>
#include <limits>

#include "kesto-language-service/normalize.h"
#include "kesto-language-service/text_limits.h"
#include "kesto-support/sha256.h"

namespace kesto::lsp {

namespace fs = std::filesystem;
using nlohmann::json;
using Source = contract::KAPEditorDiagnosticSource;
using Severity = contract::KAPEditorDiagnosticSeverity;
using Provenance = contract::KAPEditorDiagnosticProvenance;

namespace {

void add(std::uint64_t& counter) {
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

void write_string(std::string_view text, std::string& out) {
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void write_range(const contract::KAPRange& range, std::string& out) {
    out += "{\"start\":{\"line\":" + std::to_string(range.start.line) +
           ",\"character\":" + std::to_string(range.start.character) +
           "},\"end\":{\"line\":" + std::to_string(range.end.line) +
           ",\"character\":" + std::to_string(range.end.character) + "}}";
}

std::optional<std::uint64_t> read_number(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<contract::KAPRange> read_range(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto position = [](const json& p) -> std::optional<contract::KAPPosition> {
        if (!p.is_object() || !p.contains("line") || !p.contains("character")) return std::nullopt;
        const auto line = read_number(p["line"]);
        const auto character = read_number(p["character"]);
        if (!line || !character) return std::nullopt;
        return contract::KAPPosition{*line, *character};
    };
    if (!value.contains("start") || !value.contains("end")) return std::nullopt;
    const auto start = position(value["start"]);
    const auto end = position(value["end"]);
    if (!start || !end) return std::nullopt;
    return contract::KAPRange{*start, *end};
}

bool before(const contract::KAPPosition& a, const contract::KAPPosition& b) {
    return a.line < b.line || (a.line == b.line && a.character < b.character);
}

// The publication's URI as a workspace path, without resolving links.
std::optional<std::string> publication_path(const fs::path& root, std::string_view uri) {
    const auto path = file_uri_path(uri);
    if (!path) return std::nullopt;
    const std::string& decoded = *path;
    std::vector<std::string> root_parts;
    for (const auto& part : root) {
        if (!part.empty() && part != "/") root_parts.push_back(part.string());
    }
    std::vector<std::string> parts;
    for (const auto& part : fs::path(decoded)) {
        if (!part.empty() && part != "/") parts.push_back(part.string());
    }
    if (parts.size() <= root_parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
        return std::nullopt;
    }
    std::string relative;
    for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
        if (!relative.empty()) relative.push_back('/');
        relative += parts[i];
    }
    if (relative.size() > kPublicationPathBytes) return std::nullopt;
    try {
        (void)json(relative).dump();  // throws on invalid UTF-8
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!validate_logical_path(relative)) return std::nullopt;
    return relative;
}

std::size_t serialized_size(const EditorDiagnostic& diagnostic) {
    std::string out;
    write_json(diagnostic, out);
    return out.size();
}

}  // namespace

void write_json(const EditorDiagnostic& d, std::string& out) {
    out += "{\"source\":";
    write_string(contract::raw_value(d.source), out);
    out += ",\"severity\":";
    write_string(contract::raw_value(d.severity), out);
    out += ",\"provenance\":";
    write_string(contract::raw_value(d.provenance), out);
    out += ",\"message\":";
    write_string(d.message, out);
    if (d.code) {
        out += ",\"code\":";
        write_string(*d.code, out);
    }
    out += ",\"range\":";
    write_range(d.range, out);
    if (d.revision) {
        out += ",\"revision\":";
        out += d.revision->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (d.lspVersion) out += ",\"lspVersion\":" + std::to_string(*d.lspVersion);
    out += d.stale ? ",\"stale\":true" : ",\"stale\":false";
    out += ",\"checkGeneration\":" + std::to_string(d.checkGeneration) + "}";
}

void write_json(const EditorFileDiagnostics& file, std::string& out) {
    out += "{\"path\":";
    write_string(file.path, out);
    out += ",\"diagnostics\":[";
    for (std::size_t i = 0; i < file.diagnostics.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_json(file.diagnostics[i], out);
    }
    out += file.truncated ? "],\"truncated\":true}" : "],\"truncated\":false}";
}

void write_json(const std::vector<EditorFileDiagnostics>& files, std::string& out) {
    out.push_back('[');
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_json(files[i], out);
    }
    out.push_back(']');
}

json revision_value(std::string_view kind, json value) {
    return json{{"kind", std::string(kind)}, {"value", std::move(value)}};
}

Diagnostics::Diagnostics(fs::path workspace_root, std::shared_ptr<const support::Clock> clock)
    : root_(std::move(workspace_root)),
      clock_(clock ? std::move(clock) : support::steady_clock()) {}

void Diagnostics::serve_sourcekit() {
    std::lock_guard lock(mutex_);
    server_ = SemanticServerId::SourcekitLsp;
    state_ = CheckState::analysis;
}

std::uint64_t Diagnostics::sequence() const {
    std::lock_guard lock(mutex_);
    return sequence_;
}

CheckState Diagnostics::check_state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::size_t Diagnostics::entry_bytes(const Entry& entry) {
    std::string out;
    write_json(EditorFileDiagnostics{entry.path, entry.diagnostics, entry.truncated}, out);
    return out.size();
}

void Diagnostics::refresh_staleness() {
    add(edit_generation_);
    bool changed = false;
    for (auto& [path, entry] : documents_) {
        bool entry_changed = false;
        const auto current = current_.find(path);
        for (auto& diagnostic : entry.diagnostics) {
            if (diagnostic.stale) continue;
            bool fresh = false;
            if (diagnostic.provenance == Provenance::buffer) {
                const bool has_current = current != current_.end();
                fresh =
                    (!has_current && !diagnostic.revision) ||
                    (has_current && diagnostic.revision && *diagnostic.revision == current->second);
            }
            if (!fresh) {
                diagnostic.stale = true;
                entry_changed = true;
            }
        }
        if (entry_changed) {
            total_bytes_ -= entry.bytes;
            entry.bytes = entry_bytes(entry);
            total_bytes_ += entry.bytes;
            changed = true;
        }
    }
    if (changed) add(sequence_);
}

void Diagnostics::fail(std::string message) {
    check_started_.reset();
    cancel_requested_.reset();
    state_ = CheckState::failed;
    message_ = std::move(message);
    refresh_staleness();
    add(sequence_);
}

void Diagnostics::synchronized(const std::string& path, std::string_view text,
                               const std::optional<json>& revision, std::int32_t version,
                               bool changed) {
    const json value =
        revision ? *revision : revision_value("contentHash", "sha256:" + support::sha256_hex(text));
    std::lock_guard lock(mutex_);
    auto& history = versions_[path];
    if (!history.empty() && history.back().version == version) history.pop_back();
    history.push_back({version, value});
    while (history.size() > kVersionsKept) history.pop_front();
    current_[path] = value;
    if (changed) refresh_staleness();
}

void Diagnostics::closed(const std::string& path) {
    std::lock_guard lock(mutex_);
    versions_.erase(path);
    current_.erase(path);
    refresh_staleness();
}

void Diagnostics::publish(PublishDiagnosticsParams params) {
    std::lock_guard lock(mutex_);
    const auto path = publication_path(root_, params.uri);
    if (!path) {
        add(external_count_);
        add(sequence_);
        return;
    }
    const auto existing = documents_.find(*path);
    const auto history = versions_.find(*path);
    const auto current = current_.find(*path);

    std::vector<EditorDiagnostic> list;
    std::optional<json> revision;
    if (params.version) {
        if (history != versions_.end() && !history->second.empty() &&
            history->second.back().version > *params.version) {
            return;
        }
        if (history != versions_.end()) {
            for (const auto& entry : history->second) {
                if (entry.version == *params.version) revision = entry.revision;
            }
        }
    } else if (existing != documents_.end()) {
        for (const auto& diagnostic : existing->second.diagnostics) {
            if (diagnostic.provenance == Provenance::buffer) list.push_back(diagnostic);
        }
    }

    const std::size_t other_count =
        total_count_ - (existing != documents_.end() ? existing->second.diagnostics.size() : 0);
    const std::size_t other_bytes =
        total_bytes_ - (existing != documents_.end() ? existing->second.bytes : 0);
    std::size_t list_bytes = 2;  // "[]"
    for (std::size_t i = 0; i < list.size(); ++i) list_bytes += serialized_size(list[i]) + (i > 0);

    bool truncated = false;
    const bool sourcekit = server_ == SemanticServerId::SourcekitLsp;
    for (const auto& raw : params.diagnostics) {
        if (!raw.is_object()) continue;
        const auto message_it = raw.find("message");
        if (message_it == raw.end() || !message_it->is_string() ||
            message_it->get_ref<const std::string&>().empty()) {
            continue;
        }
        if (list.size() >= kDiagnosticsPerDocument ||
            other_count + list.size() >= kDiagnosticsPerStore) {
            truncated = true;
            break;
        }
        EditorDiagnostic d;
        if (sourcekit) {
            d.source = Source::sourcekit;
        } else {
            const auto source = raw.find("source");
            const std::string text =
                source != raw.end() && source->is_string() ? source->get<std::string>() : "";
            d.source = text == "rust-analyzer" ? Source::analyzer
                       : text == "rustc"       ? Source::rustc
                                               : Source::unknown;
        }
        const auto range_it = raw.find("range");
        const auto range = range_it != raw.end() ? read_range(*range_it) : std::nullopt;
        if (!range || before(range->end, range->start)) {
            truncated = true;
            continue;
        }
        d.range = *range;
        const auto severity = raw.find("severity");
        const std::int64_t level = severity != raw.end() && severity->is_number_integer()
                                       ? severity->get<std::int64_t>()
                                       : 1;
        d.severity = level == 2   ? Severity::warning
                     : level == 3 ? Severity::information
                     : level == 4 ? Severity::hint
                                  : Severity::error;
        const bool analyzed = d.source == Source::analyzer || d.source == Source::sourcekit;
        d.provenance = analyzed && revision ? Provenance::buffer
                       : sourcekit          ? Provenance::unversioned
                                            : Provenance::disk;
        if (d.provenance == Provenance::buffer) {
            d.stale = current == current_.end() || current->second != *revision;
        } else if (sourcekit) {
            d.stale = false;
        } else if (edit_generation_ != check_edit_generation_) {
            d.stale = true;
        } else {
            d.stale = state_ == CheckState::loading || state_ == CheckState::failed ||
                      state_ == CheckState::cancelled;
        }
        d.message = cut_bytes(message_it->get<std::string>(), kDiagnosticMessageBytes);
        if (const auto code = raw.find("code"); code != raw.end()) {
            if (code->is_string()) {
                d.code = code->get<std::string>();
            } else if (code->is_number_integer()) {
                d.code = std::to_string(code->get<std::int64_t>());
            } else if (code->is_number_unsigned()) {
                d.code = std::to_string(code->get<std::uint64_t>());
            }
        }
        if (params.version && *params.version >= 0)
            d.lspVersion = static_cast<std::uint64_t>(*params.version);
        d.revision = revision;
        d.checkGeneration = 0;
        const std::size_t size = serialized_size(d) + (list.empty() ? 0 : 1);
        const std::size_t running = 128 + 6 * path->size() + list_bytes + size;
        if (other_bytes + running > kDiagnosticsStoreBytes) {
            truncated = true;
            break;
        }
        list_bytes += size;
        list.push_back(std::move(d));
    }

    if (list.empty() && truncated && existing == documents_.end()) {
        if (!truncated_) {
            truncated_ = true;
            add(sequence_);
        }
        return;
    }
    Entry entry{*path, std::move(list), truncated, 0};
    if (existing != documents_.end() && existing->second.diagnostics == entry.diagnostics &&
        existing->second.truncated == entry.truncated) {
        return;
    }
    if (existing != documents_.end()) {
        total_count_ -= existing->second.diagnostics.size();
        total_bytes_ -= existing->second.bytes;
    }
    if (!entry.diagnostics.empty() || entry.truncated) {
        entry.bytes = entry_bytes(entry);
        total_count_ += entry.diagnostics.size();
        total_bytes_ += entry.bytes;
        truncated_ = truncated_ || entry.truncated;
        documents_[*path] = std::move(entry);
    } else if (existing != documents_.end()) {
        documents_.erase(existing);
    }
    add(sequence_);
}

void Diagnostics::progress(const json& params) {
    if (!params.is_object()) return;
    const auto token = params.find("token");
    if (token == params.end() || !token->is_string() ||
        token->get_ref<const std::string&>().rfind("rust-analyzer/flycheck/", 0) != 0) {
        return;
    }
    const auto pointer = json::json_pointer("/value/kind");
    if (!params.contains(pointer) || !params.at(pointer).is_string()) return;
    const auto kind = params.at(pointer).get<std::string>();
    std::lock_guard lock(mutex_);
    if (kind == "begin") {
        check_edit_generation_ = edit_generation_;
        add(check_generation_);
        check_started_ = clock_->now();
        state_ = CheckState::checking;
        cancel_requested_.reset();
        message_.reset();
        truncated_ = false;
        for (auto& [path, entry] : documents_) {
            bool changed = false;
            for (auto& d : entry.diagnostics) {
                if (d.provenance == Provenance::disk && !d.stale) {
                    d.stale = true;
                    changed = true;
                }
            }
            if (changed) {
                total_bytes_ -= entry.bytes;
                entry.bytes = entry_bytes(entry);
                total_bytes_ += entry.bytes;
            }
        }
        add(sequence_);
    } else if (kind == "end" && check_started_) {
        check_started_.reset();
        cancel_requested_.reset();
        if (state_ == CheckState::checking) state_ = CheckState::recent;
        add(sequence_);
    }
}

void Diagnostics::health_message(std::string_view text) {
    if (text.find("cargo check failed") == std::string_view::npos &&
        text.find("Flycheck failed") == std::string_view::npos) {
        return;
    }
    std::lock_guard lock(mutex_);
    fail(
        "Cargo check could not run. Review the project toolchain, lockfile and offline dependency "
        "cache.");
}

void Diagnostics::check_cancelled() {
    std::lock_guard lock(mutex_);
    if (check_started_) {
        cancel_requested_ = clock_->now();
    } else {
        cancel_requested_.reset();
    }
    state_ = CheckState::cancelled;
    message_.reset();
    refresh_staleness();
    add(sequence_);
}

SnapshotOutcome Diagnostics::snapshot(const std::string& workspace_id,
                                      const SnapshotSession& session, std::uint64_t seen_generation,
                                      std::uint64_t seen_sequence) {
    std::lock_guard lock(mutex_);
    SnapshotOutcome outcome;
    const auto now = clock_->now();
    using std::chrono::seconds;
    if (cancel_requested_ && now - *cancel_requested_ >= seconds(3)) {
        fail("Cargo check did not stop after cancellation. The Rust service was stopped.");
        outcome.stop_session = true;
    } else if (check_started_ && now - *check_started_ >= seconds(120)) {
        fail("Cargo check exceeded 120 seconds. The Rust service was stopped.");
        outcome.stop_session = true;
    }
    if ((session.stopped || outcome.stop_session) && state_ != CheckState::failed &&
        state_ != CheckState::cancelled) {
        fail("The language service stopped. Previous diagnostics are stale.");
    }
    if (seen_generation == session.generation && seen_sequence == sequence_) return outcome;
    if (!session.project_root) return outcome;
    DiagnosticsSnapshot snapshot;
    snapshot.workspaceId = workspace_id;
    snapshot.projectRoot = *session.project_root;
    snapshot.sessionGeneration = session.generation;
    snapshot.sequence = sequence_;
    snapshot.checkGeneration = check_generation_;
    snapshot.checkState = state_;
    snapshot.message = message_;
    for (const auto& [path, entry] : documents_) {
        snapshot.files.push_back({entry.path, entry.diagnostics, entry.truncated});
    }
    snapshot.truncated = truncated_;
    snapshot.externalCount = external_count_;
    snapshot.serverId = server_ == SemanticServerId::SourcekitLsp
                            ? contract::KAPEditorDiagnosticsEventServerId::sourcekitLsp
                            : contract::KAPEditorDiagnosticsEventServerId::rustAnalyzer;
    outcome.snapshot = std::move(snapshot);
    return outcome;
}

}  // namespace kesto::lsp
