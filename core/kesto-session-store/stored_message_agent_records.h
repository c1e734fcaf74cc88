#pragma once

// The agent conversation's records that stored messages and run input identities nest, under the
// store's names, and the recovery advice the store gives for its own runtime notices.

#include <string_view>

#include "kesto-models/agent_message.h"
#include "kesto-models/runtime_notice.h"

namespace kesto::store {

using models::AgentImage;
using models::RuntimeNoticeMetadata;
using models::RuntimeRecoveryAction;
using models::RuntimeRecoveryMetadata;
using models::RuntimeRecoveryProgress;

// "resume" after a cancellation, else by category; resumable only when durable and not a store
// failure.
RuntimeRecoveryMetadata recovery_for_notice(std::string_view terminal, std::string_view category,
                                            bool durable);

}  // namespace kesto::store
