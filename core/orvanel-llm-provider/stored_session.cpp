#include "orvanel-llm-provider/stored_session.h"

#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"

namespace kesto::protocol::read {
template struct TextReading<orvanel::StoredOrvanelSession>;
}  // namespace kesto::protocol::read

namespace orvanel {

StoredOrvanelSession::~StoredOrvanelSession() {
    for (std::string* text : {&access_token, &refresh_token, &domain, &uid, &enterprise_id}) {
        kesto::models::wipe_string(*text);
    }
}

StoredOrvanelSession StoredOrvanelSession::from_session(const OrvanelSession& session) {
    StoredOrvanelSession record;
    record.access_token = session.access_token;
    record.refresh_token = session.refresh_token;
    record.expires_at_ms = session.expires_at_ms;
    record.refresh_expires_at_ms = session.refresh_expires_at_ms;
    record.domain = session.domain;
    record.uid = session.uid;
    record.enterprise_id = session.enterprise_id;
    return record;
}

kesto::models::SecretString StoredOrvanelSession::write() const {
    std::string bytes;
    // Room for everything up front, so no partial copy is left behind by a reallocation.
    bytes.reserve(256 + 6 * (access_token.size() + refresh_token.size() + domain.size() +
                             uid.size() + enterprise_id.size()));
    kesto::protocol::write::append_direct(bytes, *this);
    return kesto::models::SecretString(std::move(bytes));
}

kesto::protocol::read::ReadResult<StoredOrvanelSession> StoredOrvanelSession::read(
    std::string_view bytes) {
    // An object only: the reader would also take the record's array form.
    const auto start = bytes.find_first_not_of(" \t\n\r");
    if (start != std::string_view::npos && bytes[start] != '{') {
        return kesto::support::unexpected(
            kesto::support::JsonReadError{"invalid type: expected a map", 1, 1});
    }
    return kesto::protocol::read::from_json_text<StoredOrvanelSession>(bytes);
}

std::optional<OrvanelSession> StoredOrvanelSession::to_session() const {
    if (schema_version != 1 || access_token.empty() || refresh_token.empty() || domain.empty() ||
        uid.empty() || expires_at_ms <= 0)
        return std::nullopt;
    OrvanelSession session;
    session.access_token = access_token;
    session.refresh_token = refresh_token;
    session.expires_at_ms = expires_at_ms;
    session.refresh_expires_at_ms = refresh_expires_at_ms;
    session.domain = domain;
    session.uid = uid;
    session.enterprise_id = enterprise_id;
    return session;
}

}  // namespace orvanel
