// Starting runs: a new question, the continuation of an interrupted run and the revision of an
// earlier question all reach the store through one shared launch.
#include <algorithm>
#include <utility>

#include "kesto-core/runtime/agent_messages_before.h"
#include "kesto-core/runtime/agent_runtime.h"
#include "kesto-core/runtime/initial_run_context.h"
#include "kesto-core/runtime/run_task.h"
#include "kesto-core/runtime/store_calls.h"
#include "kesto-core/tools/image_input.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-session-store/identity.h"

namespace kesto::core {

namespace {

using Kind = CoreError::Kind;

constexpr std::uint32_t kMaxModelTurns = 1000;
constexpr std::uint64_t kMaxWallTimeMs = 3'600'000;
constexpr std::uint64_t kMaxInputTokens = 10'000'000;

support::Unexpected<CoreError> fail(CoreError error) {
    return support::unexpected(std::move(error));
}

support::Unexpected<CoreError> store_failure(store::SessionStoreError error) {
    return fail(CoreError::from_store(std::move(error)));
}

support::Unexpected<CoreError> not_visible() {
    return store_failure(
        store::SessionStoreError::of(store::SessionStoreError::Kind::RevisionTargetNotVisible));
}

std::string language_text(protocol::ResponseLanguage language) {
    return language == protocol::ResponseLanguage::En ? "en" : "zh-Hans";
}

bool same_values(const std::vector<nlohmann::json>& a, const std::vector<nlohmann::json>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool same_images(const std::vector<models::AgentImage>& stored,
                 const std::vector<protocol::ImageInput>& request) {
    if (stored.size() != request.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const auto& a = stored[i];
        const auto& b = request[i];
        if (a.attachment_id != b.attachment_id || a.media_type != b.media_type ||
            a.width != b.width || a.height != b.height || a.byte_size != b.byte_size ||
            a.sha256 != b.sha256)
            return false;
    }
    return true;
}

template <class Map>
auto find_in(const Map& map, const std::string& key) -> const typename Map::mapped_type* {
    auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

void clamp_budget(protocol::RunBudget& budget) {
    budget.max_model_turns = std::min(budget.max_model_turns, kMaxModelTurns);
    budget.max_wall_time_ms = std::min(budget.max_wall_time_ms, kMaxWallTimeMs);
    budget.max_input_tokens = std::min(budget.max_input_tokens, kMaxInputTokens);
}

// The first committed "query.committed" event that gave the query a fallback title.
std::optional<std::string> fallback_title_message(const std::vector<StoredEvent>& events,
                                                  std::string_view query_message_id) {
    for (const auto& event : events) {
        if (event.type != "query.committed" || !event.payload.is_object()) continue;
        const auto& payload = event.payload;
        auto title = payload.find("fallbackTitle");
        auto message = payload.find("message");
        if (title == payload.end() || !title->is_string() || message == payload.end() ||
            !message->is_object())
            continue;
        auto id = message->find("id");
        if (id != message->end() && id->is_string() && *id == query_message_id)
            return std::string(query_message_id);
    }
    return std::nullopt;
}

models::AgentImage agent_image(const DecodedImage& decoded, const protocol::ImageInput& input) {
    models::AgentImage image;
    image.attachment_id = decoded.attachment_id;
    image.media_type = decoded.media_type;
    image.width = decoded.width;
    image.height = decoded.height;
    image.byte_size = input.byte_size;
    image.sha256 = decoded.sha256;
    image.image_bytes = decoded.bytes;
    return image;
}

protocol::RunStartParams params_from(const protocol::RunSettings& settings, std::string session_id,
                                     std::string run_id, std::string query_message_id,
                                     std::string prompt, protocol::RunScope scope) {
    protocol::RunStartParams params;
    params.session_id = std::move(session_id);
    params.run_id = std::move(run_id);
    params.query_message_id = std::move(query_message_id);
    params.prompt = std::move(prompt);
    params.scope = std::move(scope);
    params.settings = settings;
    return params;
}

}  // namespace

namespace runtime {

CoreResult<std::vector<nlohmann::json>> leaf_scope_values(const protocol::RunScope& scope) {
    std::vector<nlohmann::json> values;
    if (scope.type == protocol::ScopeKind::Set) {
        for (const auto& item : scope.items) values.push_back(protocol::write::to_value(item));
    } else {
        values.push_back(protocol::write::to_value(scope));
    }
    return values;
}

CoreResult<protocol::RunScope> rebuild_run_scope(const std::vector<nlohmann::json>& values,
                                                 std::string_view workspace_id) {
    std::vector<protocol::RunScope> scopes;
    for (const auto& value : values) {
        auto scope = protocol::read::from_json_value<protocol::RunScope>(nlohmann::json(value));
        if (!scope) return store_failure(store::SessionStoreError::json(scope.error()));
        scopes.push_back(std::move(*scope));
    }
    protocol::RunScope scope;
    if (scopes.size() == 1) {
        scope = std::move(scopes.front());
    } else {
        scope.type = scopes.empty() ? protocol::ScopeKind::None : protocol::ScopeKind::Set;
        scope.workspace_id = std::string(workspace_id);
        scope.items = std::move(scopes);
    }
    if (!belongs_to_workspace(workspace_id, scope))
        return fail(CoreError::of(Kind::ScopeWorkspaceMismatch));
    return scope;
}

}  // namespace runtime

CoreResult<void> AgentRuntime::start_run(protocol::RunStartParams params,
                                         std::shared_ptr<EventSink> events,
                                         std::shared_ptr<HostServices> host) {
    if (!params.validate().is_valid()) return fail(CoreError::of(Kind::ScopeNotReadable));
    return launch_run(LaunchRequest{std::move(params), std::nullopt, std::nullopt},
                      std::move(events), std::move(host));
}

CoreResult<void> AgentRuntime::revise_query(protocol::QueryRevisionStartParams request,
                                            std::shared_ptr<EventSink> events,
                                            std::shared_ptr<HostServices> host) {
    std::string workspace_id;
    std::optional<std::string> active_run;
    {
        std::lock_guard lock(sessions_mutex_);
        auto found = sessions_.find(request.session_id);
        if (found == sessions_.end())
            return fail(CoreError::with_reason(Kind::SessionNotFound, request.session_id));
        workspace_id = found->second.workspace_id;
        active_run = found->second.active_run_id;
    }
    auto state = services_.session_repository->read(workspace_id, request.session_id);
    if (!state) return store_failure(std::move(state).error());
    const auto& inputs = state->inputs;
    const auto* query = find_in(inputs.queries, request.query_message_id);
    const auto* input = find_in(inputs.run_inputs, request.run_id);
    const std::string language = language_text(request.settings.response_language);
    std::optional<std::vector<nlohmann::json>> context;
    if (query || input) {
        const bool exact =
            query && query->run_id == request.run_id && query->text == request.prompt &&
            query->response_language == language &&
            query->workspace_write_enabled == request.settings.workspace_write_enabled &&
            query->revision_target == request.target_message_id && input &&
            *input == request.query_message_id;
        if (!exact) return not_visible();
        if (active_run == request.run_id) return {};
        if (state->active_run_id != request.run_id) return {};
        if (active_run) return fail(CoreError::of(Kind::SessionRunActive));
        context = query->context;
    } else {
        if (active_run) return fail(CoreError::of(Kind::SessionRunActive));
        const auto* target = state->find_turn(request.target_message_id);
        if (!target) {
            return store_failure(store::SessionStoreError::with_detail(
                store::SessionStoreError::Kind::MessageNotFound, request.target_message_id));
        }
        if (target->role != "user") return not_visible();
        cancel_session_title_tasks(request.session_id);
        context = target->context;
    }
    auto scope = runtime::rebuild_run_scope(*context, workspace_id);
    if (!scope) return fail(std::move(scope).error());
    auto params = params_from(request.settings, request.session_id, request.run_id,
                              request.query_message_id, request.prompt, std::move(*scope));
    if (!params.validate().is_valid()) return fail(CoreError::of(Kind::ScopeNotReadable));
    return launch_run(LaunchRequest{std::move(params), request.target_message_id, std::nullopt},
                      std::move(events), std::move(host));
}

CoreResult<void> AgentRuntime::continue_run(protocol::RunContinuationStartParams request,
                                            std::shared_ptr<EventSink> events,
                                            std::shared_ptr<HostServices> host) {
    if (!request.validate().is_valid()) return fail(CoreError::of(Kind::ScopeNotReadable));
    std::string workspace_id;
    std::optional<std::string> active_run;
    {
        std::lock_guard lock(sessions_mutex_);
        auto found = sessions_.find(request.session_id);
        if (found == sessions_.end())
            return fail(CoreError::with_reason(Kind::SessionNotFound, request.session_id));
        workspace_id = found->second.workspace_id;
        active_run = found->second.active_run_id;
    }
    auto state = services_.session_repository->read(workspace_id, request.session_id);
    if (!state) return store_failure(std::move(state).error());
    const auto& inputs = state->inputs;

    // The chain of continuations back to the question it began with.
    ContinuationLaunch launch;
    launch.interrupted_run_id = request.interrupted_run_id;
    const store::QueryCommitIdentity* source = nullptr;
    {
        std::string current = request.interrupted_run_id;
        std::optional<std::string> known;
        std::unordered_set<std::string> visited;
        for (int lookups = 1;; ++lookups) {
            if (!visited.insert(current).second) return not_visible();
            const auto* input = find_in(inputs.run_inputs, current);
            if (!input) return not_visible();
            if (const auto* query = find_in(inputs.queries, *input);
                query && query->run_id == current) {
                if (known && *known != *input) return not_visible();
                launch.source_query_message_id = *input;
                launch.source_ids.insert(*input);
                source = query;
                break;
            }
            const auto* control = find_in(inputs.continuations, *input);
            if (!control || control->run_id != current) return not_visible();
            if (known && control->source_query_message_id != *known) return not_visible();
            known = control->source_query_message_id;
            launch.source_ids.insert(*known);
            current = control->interrupted_run_id;
            if (lookups >= 64) return not_visible();
        }
    }
    auto scope = runtime::rebuild_run_scope(source->context, workspace_id);
    if (!scope) return fail(std::move(scope).error());
    if (scope->find_git_comparison()) {
        if (request.settings.workspace_write_enabled)
            return fail(CoreError::of(Kind::ScopeNotReadable));
    } else {
        protocol::RunScope whole;
        whole.type = protocol::ScopeKind::Workspace;
        whole.workspace_id = workspace_id;
        scope = std::move(whole);
    }
    auto values = runtime::leaf_scope_values(*scope);
    if (!values) return fail(std::move(values).error());
    const std::string language = language_text(request.settings.response_language);
    const auto* stored = find_in(inputs.continuations, request.control_id);
    const auto* input = find_in(inputs.run_inputs, request.run_id);
    const bool exact =
        stored && stored->run_id == request.run_id &&
        stored->interrupted_run_id == request.interrupted_run_id &&
        stored->source_query_message_id == launch.source_query_message_id &&
        stored->response_language == language &&
        stored->workspace_write_enabled == request.settings.workspace_write_enabled &&
        same_values(stored->context, *values) && input && *input == request.control_id;
    if (!exact) {
        if (active_run || state->active_run_id) return fail(CoreError::of(Kind::SessionRunActive));
        if (state->turns.empty()) return not_visible();
        const auto& last = state->turns.back();
        const bool continuable =
            last.role == "assistant" && last.response_kind == "runtime" &&
            last.run_id == request.interrupted_run_id && last.runtime_notice &&
            last.runtime_notice->run_id == request.interrupted_run_id &&
            (!last.runtime_notice->recovery || last.runtime_notice->recovery->resumable);
        if (!continuable) return not_visible();
    }
    cancel_session_title_tasks(request.session_id);
    auto params = params_from(request.settings, request.session_id, request.run_id,
                              request.control_id, source->text, std::move(*scope));
    if (!params.validate().is_valid()) return fail(CoreError::of(Kind::ScopeNotReadable));
    return launch_run(LaunchRequest{std::move(params), std::nullopt, std::move(launch)},
                      std::move(events), std::move(host));
}

CoreResult<void> AgentRuntime::launch_run(LaunchRequest request, std::shared_ptr<EventSink> events,
                                          std::shared_ptr<HostServices> host) {
    protocol::RunStartParams& params = request.params;
    const bool continuation = request.continuation.has_value();
    const bool revision = request.revision_target.has_value();
    clamp_budget(params.settings.budget);
    auto values = runtime::leaf_scope_values(params.scope);
    if (!values) return fail(std::move(values).error());
    const std::string language = language_text(params.settings.response_language);
    store::SessionRepository& repository = *services_.session_repository;

    std::unique_lock sessions(sessions_mutex_);
    auto open = sessions_.find(params.session_id);
    if (open == sessions_.end())
        return fail(CoreError::with_reason(Kind::SessionNotFound, params.session_id));
    const std::string workspace_id = open->second.workspace_id;
    if (params.scope.workspace_id != workspace_id ||
        !runtime::belongs_to_workspace(workspace_id, params.scope))
        return fail(CoreError::of(Kind::ScopeWorkspaceMismatch));
    auto backend = workspace(workspace_id);
    if (!backend) return fail(workspace_not_found(workspace_id));
    auto state = repository.read(workspace_id, params.session_id);
    if (!state) return store_failure(std::move(state).error());

    // A request that repeats a committed run exactly changes nothing, or resumes the run when the
    // store has it open and no task here runs it.
    const auto& inputs = state->inputs;
    const auto* input = find_in(inputs.run_inputs, params.run_id);
    bool exists = input != nullptr;
    bool exact = false;
    if (continuation) {
        const auto* stored = find_in(inputs.continuations, params.query_message_id);
        exists = exists || stored;
        exact = stored && stored->run_id == params.run_id &&
                stored->interrupted_run_id == request.continuation->interrupted_run_id &&
                stored->source_query_message_id == request.continuation->source_query_message_id &&
                same_values(stored->context, *values) && stored->response_language == language &&
                stored->workspace_write_enabled == params.settings.workspace_write_enabled;
    } else {
        const auto* stored = find_in(inputs.queries, params.query_message_id);
        exists = exists || stored;
        exact = stored && stored->run_id == params.run_id && stored->text == params.prompt &&
                same_values(stored->context, *values) &&
                (revision || same_images(stored->images, params.image_inputs)) &&
                stored->response_language == language &&
                stored->workspace_write_enabled == params.settings.workspace_write_enabled &&
                stored->revision_target == request.revision_target;
    }
    exact = exact && input && *input == params.query_message_id;
    bool resumed = false;
    if (exact) {
        if (open->second.active_run_id == params.run_id) return {};
        if (state->active_run_id != params.run_id) return {};
        resumed = true;
    }
    const std::uint64_t actual = backend->overlay_generation();
    if (actual != params.settings.overlay_generation)
        return fail(CoreError::overlay_mismatch(params.settings.overlay_generation, actual));
    if (open->second.active_run_id) return fail(CoreError::of(Kind::SessionRunActive));
    if (!resumed && exists) return fail(CoreError::with_reason(Kind::RunIdExists, params.run_id));
    if (run_id_claimed(params.run_id))
        return fail(CoreError::with_reason(Kind::RunIdExists, params.run_id));
    auto agent_log = store_calls::read_agent_messages(repository, workspace_id, params.session_id);
    if (!agent_log) return store_failure(std::move(agent_log).error());
    const std::uint64_t expected_tail = agent_log->log_count;

    std::vector<models::AgentMessage> base;
    if (revision || resumed) {
        std::unordered_set<std::string> visible;
        for (const auto& message : state->turns) visible.insert(message.id);
        for (const auto& [id, identity] : inputs.continuations) visible.insert(id);
        auto before = runtime::agent_messages_before(
            store_calls::agent_log_pages(repository, workspace_id, params.session_id),
            revision ? *request.revision_target : params.query_message_id, visible);
        if (!before) return fail(std::move(before).error());
        base = std::move(*before);
    } else {
        base = std::move(agent_log->messages);
    }

    std::vector<models::AgentImage> images;
    if (!revision) {
        for (const auto& image_input : params.image_inputs) {
            auto decoded = runtime::verify_image_input(image_input);
            if (!decoded)
                return fail(CoreError::with_reason(Kind::InvalidImageInput, decoded.error()));
            images.push_back(agent_image(*decoded, image_input));
        }
        for (const auto& image : images) {
            auto stored = repository.store_image_asset(workspace_id, params.session_id, image);
            if (!stored) return store_failure(std::move(stored).error());
        }
    }
    sessions.unlock();

    const support::CancellationToken cancel;
    std::optional<ContinuationControlInput> control;
    if (continuation) {
        control = ContinuationControlInput{params.query_message_id,
                                           request.continuation->interrupted_run_id,
                                           request.continuation->source_query_message_id};
    }
    auto opening =
        runtime::initial_run_context(*backend, params, std::move(base), images, control, cancel);
    if (!opening) return fail(std::move(opening).error());
    if (continuation) {
        opening->prior_plan =
            runtime::latest_plan(opening->opening_messages, request.continuation->source_ids,
                                 request.continuation->interrupted_run_id);
        opening->prior_comparison_inspected = runtime::comparison_already_inspected(
            opening->opening_messages, request.continuation->source_ids,
            request.continuation->interrupted_run_id);
    }
    const std::uint64_t after = backend->overlay_generation();
    if (after != params.settings.overlay_generation)
        return fail(CoreError::overlay_mismatch(params.settings.overlay_generation, after));

    // The canonical run input closes the opening context.
    const auto& messages = opening->opening_messages;
    const models::AgentMessage* canonical = messages.empty() ? nullptr : &messages.back();
    std::vector<models::AgentImage> committed_images;
    bool canonical_ok = false;
    if (canonical && continuation) {
        const auto* control_message =
            std::get_if<models::AgentMessage::ContinuationControl>(&canonical->value);
        canonical_ok = control_message && control_message->control_id == params.query_message_id;
    } else if (canonical) {
        const auto* user = std::get_if<models::AgentMessage::User>(&canonical->value);
        canonical_ok = user && user->message_id == params.query_message_id;
        if (user) committed_images = user->images;
    }
    if (!canonical_ok) {
        return store_failure(
            store::SessionStoreError::corrupt("prepared run is missing its canonical run input"));
    }

    if (revision) {
        auto rebased = store_calls::rebase_agent_context(
            repository, workspace_id, params.session_id, "queryRevision", expected_tail,
            request.revision_target, params.query_message_id, messages);
        if (!rebased) return store_failure(std::move(rebased).error());
    } else {
        if (opening->compacted) {
            std::vector<models::AgentMessage> earlier(messages.begin(), messages.end() - 1);
            auto rebased = store_calls::rebase_agent_context(
                repository, workspace_id, params.session_id, "contextCompaction", expected_tail,
                opening->compaction_source_message_id, std::nullopt, std::move(earlier));
            if (!rebased) return store_failure(std::move(rebased).error());
        }
        auto appended = store_calls::append_agent_message(repository, workspace_id,
                                                          params.session_id, *canonical);
        if (!appended) return store_failure(std::move(appended).error());
    }

    store::NewMessage user = runtime::with_response_language(
        runtime::user_message(params.query_message_id, params.run_id, params.prompt), language);
    user = std::move(user).with_context(*values);
    user = std::move(user).with_images(committed_images);
    user.workspace_write_enabled = params.settings.workspace_write_enabled;
    store::StoreResult<store::SessionUpdate> committed =
        continuation
            ? store_calls::start_continuation(
                  repository, workspace_id, params.session_id, params.query_message_id,
                  store::ContinuationCommitIdentity{params.run_id,
                                                    request.continuation->interrupted_run_id,
                                                    request.continuation->source_query_message_id,
                                                    *values,
                                                    language,
                                                    params.settings.workspace_write_enabled,
                                                    false,
                                                    {}})
        : revision ? store_calls::start_revised_run(repository, workspace_id, params.session_id,
                                                    *request.revision_target, params.run_id,
                                                    std::move(user))
                   : store_calls::start_run(repository, workspace_id, params.session_id,
                                            params.run_id, std::move(user));
    if (!committed) return store_failure(std::move(committed).error());
    auto refreshed = store_calls::read_agent_messages(repository, workspace_id, params.session_id);
    if (!refreshed) return store_failure(std::move(refreshed).error());
    std::optional<std::string> title_message;
    if (!continuation && !revision)
        title_message = fallback_title_message(committed->events, params.query_message_id);

    {
        std::lock_guard lock(sessions_mutex_);
        auto found = sessions_.find(params.session_id);
        if (found == sessions_.end())
            return fail(CoreError::with_reason(Kind::SessionNotFound, params.session_id));
        SessionRuntime& session = found->second;
        session.window = context::conversation_window(committed->projection);
        session.window.compacted = opening->compacted;
        session.take_agent_view(std::move(*refreshed));
        session.known_run_ids = known_run_ids(committed->projection);
        session.active_run_id = params.run_id;
    }
    {
        std::lock_guard lock(claimed_mutex_);
        claimed_.insert(params.run_id);
    }
    for (auto& event : committed->events) events->emit_session_event(std::move(event));

    auto state_cell = std::make_shared<RunProgress>();
    const auto started = std::chrono::steady_clock::now();
    auto [sender, receiver] = support::start_channel();
    log(LogLevel::Info, "run accepted",
        {{"category", std::string("run")},
         {"session_id", params.session_id},
         {"run_id", params.run_id},
         {"provider_id", params.settings.model.provider_id}});

    runtime::RunTaskInput task_input;
    task_input.session_id = params.session_id;
    task_input.run_id = params.run_id;
    task_input.continuation_key = params.scope.workspace_id;
    task_input.max_wall_time_ms = params.settings.budget.max_wall_time_ms;
    task_input.language = params.settings.response_language;
    task_input.step.params = params;
    task_input.step.opening = std::move(*opening);
    task_input.step.services = RunServices{backend,
                                           services_.llm_log,
                                           services_.provider_factory,
                                           host,
                                           services_.session_repository,
                                           continuations_,
                                           events,
                                           services_.log};
    task_input.step.cancel = cancel;
    task_input.step.state = state_cell;
    task_input.events = events;
    task_input.runtime = shared_from_this();
    task_input.cancel = cancel;
    task_input.state = state_cell;
    auto shared_input = std::make_shared<runtime::RunTaskInput>(std::move(task_input));
    auto shared_receiver = std::make_shared<support::StartReceiver>(std::move(receiver));
    support::TaskHandle task = support::spawn(
        "run", [shared_input, shared_receiver](const support::CancellationToken& abort) {
            runtime::run_task(std::move(*shared_input), *shared_receiver, abort);
        });
    // A replaced entry is ended outside the lock: ending it joins its task.
    std::optional<ActiveRun> replaced;
    {
        std::lock_guard lock(runs_mutex_);
        ActiveRun entry{params, params.session_id, started, state_cell, cancel, std::move(task)};
        if (auto found = runs_.find(params.run_id); found != runs_.end()) {
            replaced = std::exchange(found->second, std::move(entry));
        } else {
            runs_.emplace(params.run_id, std::move(entry));
        }
    }
    sender.send();
    if (title_message)
        spawn_title_task(workspace_id, params.session_id, *title_message, params, events, host);
    return {};
}

}  // namespace kesto::core
