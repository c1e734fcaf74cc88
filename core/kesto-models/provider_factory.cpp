#include "kesto-models/provider_factory.h"

#include "kesto-models/anthropic.h"
#include "kesto-models/openai.h"
#include "kesto-models/openai_responses.h"

namespace kesto::models {

namespace {

template <class Provider>
support::Expected<std::shared_ptr<ModelProvider>, ModelError> made(
    support::Expected<std::shared_ptr<Provider>, ModelError> provider) {
    if (!provider) return support::unexpected(std::move(provider).error());
    return std::shared_ptr<ModelProvider>(std::move(*provider));
}

}  // namespace

support::Expected<std::shared_ptr<ModelProvider>, ModelError> DefaultModelProviderFactory::create(
    const protocol::ModelSelection& selection) const {
    if (selection.authentication_mode == protocol::ModelAuthenticationMode::OAuth)
        return support::unexpected(ModelError::invalid_configuration(
            "OAuth authentication is not supported by this provider endpoint"));
    switch (selection.api_type) {
        case protocol::ModelApiType::OpenAi:
            return made(OpenAICompatibleProvider::create(selection.endpoint));
        case protocol::ModelApiType::OpenAiResponses:
            return made(OpenAIResponsesProvider::create(selection.endpoint));
        case protocol::ModelApiType::Anthropic:
            break;
    }
    return made(AnthropicProvider::create(selection.endpoint));
}

}  // namespace kesto::models
