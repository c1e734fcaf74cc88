#include "kesto-session-store/stored_message_agent_records.h"

namespace kesto::store {

RuntimeRecoveryMetadata RuntimeRecoveryMetadata::for_notice(std::string_view terminal,
                                                            std::string_view category,
                                                            bool durable) {
    RuntimeRecoveryMetadata out;
    out.durable = durable;
    out.resumable = durable && category != "sessionStore";
    using A = RuntimeRecoveryAction;
    if (terminal == "cancelled") {
        out.recommended_action = A::Resume;
    } else if (category == "runtime") {
        out.recommended_action = A::RetryCore;
    } else if (category == "context" || category == "workspace") {
        out.recommended_action = A::ReopenWorkspace;
    } else if (category == "authentication") {
        out.recommended_action = A::OpenProviderSettings;
    } else if (category == "sessionStore") {
        out.recommended_action = A::StartOver;
    } else {
        out.recommended_action = A::Continue;
    }
    return out;
}

}  // namespace kesto::store
