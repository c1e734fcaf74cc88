#pragma once

// Where a run gets its provider: from the API type of its model selection.

#include <memory>

#include "kesto-models/error.h"
#include "kesto-models/provider.h"
#include "kesto-protocol/run.h"
#include "kesto-support/expected.h"

namespace kesto::models {

class ModelProviderFactory {
  public:
    virtual ~ModelProviderFactory() = default;
    virtual support::Expected<std::shared_ptr<ModelProvider>, ModelError> create(
        const protocol::ModelSelection& selection) const = 0;
};

// Builds the chat-completions, Responses and Anthropic providers; refuses OAuth.
class DefaultModelProviderFactory final : public ModelProviderFactory {
  public:
    support::Expected<std::shared_ptr<ModelProvider>, ModelError> create(
        const protocol::ModelSelection& selection) const override;
};

}  // namespace kesto::models
