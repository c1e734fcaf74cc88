#include "kesto-protocol/session.h"

#include "kesto-protocol/record_reading.h"

#include "kesto-protocol/common.h"
#include "kesto-support/utf8.h"

namespace kesto::protocol {

namespace session {

ValidationMessage validate_title(std::string_view title) noexcept {
    if (title.size() > kMaxTitleBytes || support::is_blank(title)) {
        return ValidationMessage::invalid(kInvalidTitleMessage);
    }
    return ValidationMessage::valid();
}

}  // namespace session

// The title is the store's to check: it trims white space before it measures.
ValidationMessage SessionCreateParams::validate() const noexcept {
    return validate_workspace_id(workspace_id);
}

ValidationMessage SessionListParams::validate() const noexcept {
    return validate_workspace_id(workspace_id);
}

ValidationMessage SessionClearParams::validate() const noexcept {
    return validate_workspace_id(workspace_id);
}

ValidationMessage SessionReadParams::validate() const noexcept {
    if (auto m = session::validate_session_identifiers(workspace_id, session_id); !m.is_valid()) {
        return m;
    }
    // An empty identifier is given, not absent: only null and a missing key mean "no value".
    if (before_turn_id && !is_valid_message_identifier(*before_turn_id)) {
        return ValidationMessage::invalid(kInvalidBeforeTurnIdMessage);
    }
    if (turn_limit < 1 || turn_limit > kMaxTurnLimit) {
        return ValidationMessage::invalid(kInvalidTurnLimitMessage);
    }
    return ValidationMessage::valid();
}

// As for create, the title is the store's to check.
ValidationMessage SessionRenameParams::validate() const noexcept {
    return session::validate_session_identifiers(workspace_id, session_id);
}

ValidationMessage SessionDeleteParams::validate() const noexcept {
    return session::validate_session_identifiers(workspace_id, session_id);
}

ValidationMessage SessionOpenParams::validate() const noexcept {
    return session::validate_session_identifiers(workspace_id, session_id);
}

ValidationMessage SessionCloseParams::validate() const noexcept {
    return session::validate_session_identifiers(workspace_id, session_id);
}

ValidationMessage SessionForkParams::validate() const noexcept {
    // The source session is reported under the name the other session requests use.
    if (auto m = session::validate_session_identifiers(workspace_id, source_session_id);
        !m.is_valid()) {
        return m;
    }
    if (!is_valid_message_identifier(through_turn_id)) {
        return ValidationMessage::invalid(kInvalidThroughTurnIdMessage);
    }
    if (!is_valid_durable_identifier(fork_request_id)) {
        return ValidationMessage::invalid(kInvalidForkRequestIdMessage);
    }
    return session::validate_title(title);
}

ValidationMessage SessionArchivedSetParams::validate() const noexcept {
    return session::validate_session_identifiers(workspace_id, session_id);
}

ValidationMessage SessionPinnedSetParams::validate() const noexcept {
    return session::validate_session_identifiers(workspace_id, session_id);
}

ValidationMessage RunActivityReadParams::validate() const noexcept {
    if (!is_valid_durable_identifier(workspace_id) || !is_valid_durable_identifier(session_id) ||
        !is_valid_run_identifier(run_id)) {
        return ValidationMessage::invalid(kInvalidRunActivityIdentifiersMessage);
    }
    return ValidationMessage::valid();
}

}  // namespace kesto::protocol

// The reading of the records that session.h declares, compiled here once.
namespace kesto::protocol::read {
template struct Reading<SessionCreateParams>;
template struct Reading<SessionListParams>;
template struct Reading<SessionClearParams>;
template struct Reading<SessionReadParams>;
template struct Reading<SessionRenameParams>;
template struct Reading<SessionDeleteParams>;
template struct Reading<SessionOpenParams>;
template struct Reading<SessionCloseParams>;
template struct Reading<SessionForkParams>;
template struct Reading<SessionArchivedSetParams>;
template struct Reading<SessionPinnedSetParams>;
template struct Reading<RunActivityReadParams>;
}  // namespace kesto::protocol::read
