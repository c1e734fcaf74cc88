#include "kesto-core/orchestrator/run_step.h"

#include <utility>

#include "kesto-core/orchestrator/agent_turn.h"
#include "kesto-core/records/run_configuration.h"
#include "kesto-core/run/request.h"
#include "kesto-core/tools/git_tools.h"
#include "kesto-support/sha256.h"

namespace kesto::core::orchestrator {

namespace {

constexpr std::uint64_t kRetainedContinuationBytes = 15'728'640;

CoreError model_failure(models::ModelError error) {
    CoreError failure;
    failure.kind = CoreError::Kind::Model;
    failure.model = std::move(error);
    return failure;
}

// Overwrites a copy of the credential before it is released.
void wipe(std::string& text) {
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
    text.clear();
}

// The SHA-256 of the credential's JSON string form: the cache key never holds the credential.
Digest credential_identity(const models::SecretString& credential) {
    std::string encoded = nlohmann::json(std::string(credential.expose())).dump();
    const auto digest = support::sha256(encoded);
    wipe(encoded);
    Digest identity{};
    std::copy(digest.begin(), digest.end(), identity.begin());
    return identity;
}

// Everything the cached provider state depends on, fixed for the whole run.
nlohmann::json continuation_key(const protocol::RunStartParams& params, std::string endpoint,
                                const Digest& identity, const std::string& system_prompt,
                                const std::string& tool_schema_version) {
    protocol::ModelSelection model = params.settings.model;
    model.endpoint = std::move(endpoint);
    model.token_pricing.reset();
    nlohmann::json identity_bytes = nlohmann::json::array();
    for (const auto byte : identity) identity_bytes.push_back(byte);
    const auto comparison = params.scope.find_git_comparison();
    return nlohmann::json::array(
        {model_selection_to_value(model), std::move(identity_bytes), system_prompt,
         params.settings.workspace_write_enabled,
         comparison ? git_comparison_to_value(*comparison) : nlohmann::json(nullptr),
         params.settings.overlay_generation, tool_schema_version,
         params.settings.exploration.max_concurrent});
}

}  // namespace

CoreResult<RunOutcome> execute_run(RunStepInput input) {
    const protocol::RunStartParams& params = input.params;
    const protocol::ModelSelection& model = params.settings.model;
    const support::CancellationToken& cancel = input.cancel;

    // The credential, once per run.
    std::optional<models::SecretString> credential;
    if (model.authentication_mode == protocol::ModelAuthenticationMode::ApiKey &&
        input.services.host) {
        if (cancel.is_cancelled()) return support::unexpected(run_cancelled_error());
        auto answer = input.services.host->credential(model.provider_id, params.session_id,
                                                      params.run_id, cancel);
        // A cancellation wins over a late answer, which is dropped.
        if (cancel.is_cancelled()) {
            if (answer && *answer) wipe(**answer);
            return support::unexpected(run_cancelled_error());
        }
        if (!answer) return support::unexpected(std::move(answer).error());
        if (*answer) credential.emplace(std::move(**answer));
    }

    if (!input.services.providers) {
        return support::unexpected(
            model_failure(models::ModelError::invalid_configuration("no model provider factory")));
    }
    auto created = input.services.providers->create(model);
    if (!created) return support::unexpected(model_failure(std::move(created).error()));
    std::shared_ptr<models::ModelProvider> provider = std::move(*created);

    // The session's cached provider conversation, when the provider keeps one.
    CheckoutOutcome outcome = CheckoutOutcome::ProviderUnsupported;
    std::vector<RuntimeInstruction> restored;
    bool hit = false;
    std::optional<ContinuationCheckout> checkout;
    if (auto handle = provider->continuation_handle()) {
        std::optional<Digest> identity;
        if (credential) {
            identity = credential_identity(*credential);
        } else if (auto provided = provider->continuation_auth_identity(cancel)) {
            identity.emplace();
            std::copy(provided->begin(), provided->end(), identity->begin());
        } else {
            outcome = CheckoutOutcome::AuthUnavailable;
        }
        if (identity) {
            auto endpoint = models::validated_endpoint(model.endpoint);
            if (!endpoint) return support::unexpected(model_failure(std::move(endpoint).error()));
            const PromptBundle versions;
            const Digest key = continuation_cache::key_digest(
                continuation_key(params, std::move(*endpoint), *identity,
                                 input.opening.system_prompt, versions.tool_schema_version));
            std::vector<models::AgentMessage> history = input.opening.opening_messages;
            if (!history.empty()) history.pop_back();
            if (input.services.continuations) {
                auto checked = input.services.continuations->checkout(
                    params.scope.workspace_id, params.session_id, key, history);
                outcome = checked.outcome;
                if (checked.outcome == CheckoutOutcome::Hit && checked.entry) {
                    handle->restore(std::move(checked.entry->snapshot));
                    restored = std::move(checked.entry->instructions);
                    hit = true;
                }
                if (checked.lease.held()) {
                    handle->set_retained_memory_limit(kRetainedContinuationBytes);
                    checkout.emplace(ContinuationCheckout{input.services.continuations,
                                                          std::move(checked.lease), handle,
                                                          checked.generation, key});
                }
            } else {
                outcome = CheckoutOutcome::NoEntry;
            }
        }
    }

    // The run's shared budget, published to the run-state cell for the run task.
    const auto& settings = params.settings;
    auto budget =
        SharedBudget::create(settings.budget, settings.exploration.max_concurrent,
                             settings.request_policy.request_timeout_ms,
                             run_budget::extra_reserve_ms(settings.budget.max_wall_time_ms));
    if (model.token_pricing) budget->set_pricing(model.token_pricing);
    if (input.state) {
        std::lock_guard lock(input.state->mutex);
        input.state->budget = budget;
    }

    run_budget::RequestBudgetScope scope(run_budget::RequestBudget{
        budget, model.api_type, std::nullopt, std::nullopt, std::nullopt});
    auto finished = AgentTurnRuntime::run(
        AgentTurnInput{params, std::move(input.opening), std::move(restored), hit,
                       std::move(checkout), std::move(credential), provider, input.events,
                       input.services, cancel, input.state, budget});
    if (!finished) return support::unexpected(std::move(finished).error());

    nlohmann::json metrics = std::move(finished->completed.metrics);
    if (!metrics.is_object()) metrics = nlohmann::json::object();
    RunOutcome run_outcome{finished->completed.usage, std::move(finished->completed.answer.text),
                           std::move(finished->completed.warnings),
                           std::move(finished->continuation), std::move(metrics)};
    run_outcome.metrics["sessionContinuationCacheCheckout"] = std::string(outcome_name(outcome));
    return run_outcome;
}

}  // namespace kesto::core::orchestrator
