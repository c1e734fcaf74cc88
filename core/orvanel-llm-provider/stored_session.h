#pragma once

// The stored form of a sign-in session: the secret of a credential-store item. Only the credential
// store writes and reads it. Its strings and the written bytes are wiped when they go.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kesto-models/secret.h"
#include "kesto-protocol/record_reader.h"
#include "orvanel-llm-provider/provider_error.h"
#include "orvanel-llm-provider/session_tokens.h"

namespace orvanel {

struct StoredOrvanelSession {
    std::uint32_t schema_version = 1;
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_at_ms = 0;
    std::optional<std::int64_t> refresh_expires_at_ms;  // written as null when absent
    std::string domain;
    std::string uid;
    std::string enterprise_id;

    ~StoredOrvanelSession();

    static StoredOrvanelSession from_session(const OrvanelSession& session);
    // Compact JSON, the eight keys in declared order.
    kesto::models::SecretString write() const;
    // Exactly one object (white space around it); unknown keys skipped, repeated keys refused.
    static kesto::protocol::read::ReadResult<StoredOrvanelSession> read(std::string_view bytes);
    // Version 1, the four texts other than the enterprise non-empty, a positive expiry.
    std::optional<OrvanelSession> to_session() const;
};

}  // namespace orvanel

namespace kesto::protocol::read {

template <>
struct RecordTraits<orvanel::StoredOrvanelSession> {
    using R = orvanel::StoredOrvanelSession;
    static constexpr std::string_view name = "StoredOrvanelSession";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
    static constexpr auto fields = std::tuple{
        field("schema_version", &R::schema_version),
        field("access_token", &R::access_token),
        field("refresh_token", &R::refresh_token),
        field("expires_at_ms", &R::expires_at_ms),
        field("refresh_expires_at_ms", &R::refresh_expires_at_ms).null_when_absent(),
        field("domain", &R::domain),
        field("uid", &R::uid),
        field("enterprise_id", &R::enterprise_id),
    };
};
extern template struct TextReading<orvanel::StoredOrvanelSession>;

}  // namespace kesto::protocol::read
