// Keeps a server's open documents equal to the batches it is given.
#include <thread>

#include "kesto-language-service/semantic_documents.h"
#include "kesto-language-service/session.h"
#include "kesto-support/sha256.h"

namespace kesto::lsp {

using support::Expected;
using support::unexpected;
using Kind = LanguageServiceError::Kind;

namespace {

// Releases the gate on every way out.
struct Held {
    OperationGate& gate;
    ~Held() { gate.release(); }
};

// Waits until `until`; false when `cancel` fires first, `stopped` set when `session` does.
bool wait_until(support::Deadline::Clock::time_point until,
                const support::CancellationToken& cancel, const support::CancellationToken* session,
                bool* stopped) {
    while (support::Deadline::Clock::now() < until) {
        if (cancel.is_cancelled()) return false;
        if (session != nullptr && session->is_cancelled()) {
            *stopped = true;
            return false;
        }
        const auto left = until - support::Deadline::Clock::now();
        std::this_thread::sleep_for(
            std::min<support::Deadline::Clock::duration>(left, std::chrono::milliseconds(10)));
    }
    return !cancel.is_cancelled();
}

}  // namespace

Expected<std::set<std::string>, LanguageServiceError> ServerSession::sync_documents(
    const support::CancellationToken& cancel, const std::vector<SyncDocument>& batch) {
    const auto cancelled = [] { return unexpected(LanguageServiceError::cancelled()); };
    if (cancel.is_cancelled()) return cancelled();
    if (!sync_lock_.acquire(cancel)) return cancelled();
    bool sent = false;
    bool first = false;
    std::set<std::string> result;
    {
        Held held{sync_lock_};
        for (const auto& document : batch) {
            if (auto valid = validate_logical_path(document.path); !valid) {
                return unexpected(std::move(valid).error());
            }
        }
        std::string prefix;
        if (project_) {
            const auto relative = project_->root.lexically_relative(workspace_root());
            const auto text = relative.string();
            if (!relative.empty() && text != "." && text.rfind("..", 0) != 0) prefix = text + "/";
        }
        std::vector<const SyncDocument*> working;
        for (const auto& document : batch) {
            if (prefix.empty() || document.path.rfind(prefix, 0) == 0) {
                working.push_back(&document);
                result.insert(document.path);
            }
        }
        first = documents_.empty();
        const auto notify = [&](const char* method,
                                nlohmann::json params) -> Expected<void, LanguageServiceError> {
            if (!socket_.notify(method, std::move(params))) {
                return unexpected(map_lsp_error(ClientError::service_stopped(), method));
            }
            return {};
        };
        for (auto it = documents_.begin(); it != documents_.end();) {
            if (result.count(it->first) != 0) {
                ++it;
                continue;
            }
            if (cancel.is_cancelled()) return cancelled();
            if (diagnostics_) diagnostics_->closed(it->first);
            auto uri = uri_for_logical_path(it->first);
            if (!uri) return unexpected(std::move(uri).error());
            if (auto done = notify("textDocument/didClose", {{"textDocument", {{"uri", *uri}}}});
                !done) {
                return unexpected(std::move(done).error());
            }
            it = documents_.erase(it);
            sync_generation_.fetch_add(1);
            sent = true;
        }
        const auto next_version = [&]() -> Expected<std::int32_t, LanguageServiceError> {
            std::int32_t current = document_version_.load();
            do {
                if (current == kMaxDocumentVersion) {
                    return unexpected(
                        LanguageServiceError{Kind::ProtocolFailed, "document version exhausted"});
                }
            } while (!document_version_.compare_exchange_weak(current, current + 1));
            return current + 1;
        };
        for (const auto* document : working) {
            if (cancel.is_cancelled()) return cancelled();
            auto uri = uri_for_logical_path(document->path);
            if (!uri) return unexpected(std::move(uri).error());
            const auto digest = support::sha256_hex(document->text);
            const auto open = documents_.find(document->path);
            if (open != documents_.end() && open->second.digest == digest) {
                open->second.revision = document->revision;
                if (diagnostics_) {
                    diagnostics_->synchronized(document->path, document->text, document->revision,
                                               open->second.version, false);
                }
                continue;
            }
            auto version = next_version();
            if (!version) return unexpected(std::move(version).error());
            if (diagnostics_) {
                diagnostics_->synchronized(document->path, document->text, document->revision,
                                           *version, true);
            }
            if (open != documents_.end()) {
                nlohmann::json change = {{"text", document->text}};
                if (incremental_sync_) {
                    const auto end = document_end(open->second.text);
                    change["range"] = {{"start", {{"line", 0}, {"character", 0}}},
                                       {"end", {{"line", end.line}, {"character", end.character}}}};
                }
                auto done = notify("textDocument/didChange",
                                   {{"textDocument", {{"uri", *uri}, {"version", *version}}},
                                    {"contentChanges", nlohmann::json::array({change})}});
                if (!done) return unexpected(std::move(done).error());
                open->second = {document->text, digest, *version, document->revision};
            } else {
                auto done = notify("textDocument/didOpen", {{"textDocument",
                                                             {{"uri", *uri},
                                                              {"languageId", document->language_id},
                                                              {"version", *version},
                                                              {"text", document->text}}}});
                if (!done) return unexpected(std::move(done).error());
                documents_[document->path] = {document->text, digest, *version, document->revision};
            }
            sync_generation_.fetch_add(1);
            sent = true;
        }
        if (cancel.is_cancelled()) return cancelled();
    }
    if (sent && server_ != SemanticServerId::RustAnalyzer) {
        bool stopped = false;
        if (!wait_until(support::Deadline::Clock::now() + kSyncSettle, cancel, nullptr, &stopped)) {
            return cancelled();
        }
        if (first && !wait_until(started_at_ + kSessionWarmUp, cancel, &token_, &stopped)) {
            if (stopped)
                return unexpected(LanguageServiceError::process_failed("language server stopped"));
            return cancelled();
        }
    }
    return result;
}

Expected<std::optional<std::string>, LanguageServiceError> ServerSession::open_document_text(
    std::string_view path) {
    if (!sync_lock_.acquire(token_)) return unexpected(LanguageServiceError::cancelled());
    Held held{sync_lock_};
    const auto open = documents_.find(std::string(path));
    if (open == documents_.end()) return std::optional<std::string>();
    return std::optional(open->second.text);
}

Expected<bool, LanguageServiceError> ServerSession::close_document(
    std::string_view path, const nlohmann::json& expected_revision) {
    if (!sync_lock_.acquire(token_)) return unexpected(LanguageServiceError::cancelled());
    Held held{sync_lock_};
    const auto open = documents_.find(std::string(path));
    if (open == documents_.end() || !open->second.revision ||
        !strict_json_equal(*open->second.revision, expected_revision)) {
        return false;
    }
    auto uri = uri_for_logical_path(path);
    if (!uri) return unexpected(std::move(uri).error());
    if (!socket_.notify("textDocument/didClose", {{"textDocument", {{"uri", *uri}}}})) {
        return unexpected(map_lsp_error(ClientError::service_stopped(), "textDocument/didClose"));
    }
    documents_.erase(open);
    if (diagnostics_) diagnostics_->closed(std::string(path));
    sync_generation_.fetch_add(1);
    return true;
}

Expected<void, LanguageServiceError> ServerSession::notify_saved(std::string_view path) {
    auto uri = uri_for_logical_path(path);
    if (!uri) return unexpected(std::move(uri).error());
    if (!socket_.notify("textDocument/didSave", {{"textDocument", {{"uri", *uri}}}})) {
        return unexpected(map_lsp_error(ClientError::service_stopped(), "textDocument/didSave"));
    }
    return {};
}

}  // namespace kesto::lsp
