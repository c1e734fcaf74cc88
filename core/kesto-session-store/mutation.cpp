#include "kesto-session-store/mutation.h"

#include "kesto-protocol/identifier.h"
#include "kesto-protocol/record_reading.h"
#include "kesto-protocol/record_writing.h"
#include "kesto-support/ascii.h"

namespace kesto::protocol::read {
template struct Reading<store::WorkspaceMutationPreparation>;
template struct Reading<store::WorkspaceMutationReceipt>;
template struct Reading<store::WorkspaceMutationCommittedPayload>;
template struct Reading<store::WorkspaceMutationFailedPayload>;
template struct TextReading<store::WorkspaceMutationPreparation>;
template struct TextReading<store::WorkspaceMutationReceipt>;
}  // namespace kesto::protocol::read

namespace kesto::store {

void WorkspaceMutationPreparation::to_json(std::string& out) const {
    protocol::write::append_direct(out, *this);
}
nlohmann::json WorkspaceMutationPreparation::to_value() const {
    return protocol::write::to_value(*this);
}
void WorkspaceMutationReceipt::to_json(std::string& out) const {
    protocol::write::append_direct(out, *this);
}
nlohmann::json WorkspaceMutationReceipt::to_value() const {
    return protocol::write::to_value(*this);
}

}  // namespace kesto::store

namespace kesto::store::mutation {

namespace {

bool is_sound_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathBytes || path.front() == '/') return false;
    if (path.find('\0') != std::string_view::npos || path.find('%') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view component = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool fits_operation(const WorkspaceMutationPreparation& p) {
    const bool before = p.before_revision || p.before_byte_size;
    const bool before_complete = p.before_revision && p.before_byte_size;
    const bool after = p.after_revision || p.after_byte_size;
    const bool after_complete = p.after_revision && p.after_byte_size;
    switch (p.operation) {
        case WorkspaceMutationOperation::Create:
            return !before && after_complete;
        case WorkspaceMutationOperation::Update:
            return before_complete && after_complete;
        case WorkspaceMutationOperation::Delete:
            return before_complete && !after;
    }
    return false;
}

bool size_fits(const std::optional<std::uint64_t>& size) {
    return !size || *size <= kMaxByteSize;
}

}  // namespace

bool is_content_revision(std::string_view text) noexcept {
    constexpr std::string_view prefix = "sha256:";
    if (text.size() != prefix.size() + 64 || !text.starts_with(prefix)) return false;
    for (char c : text.substr(prefix.size())) {
        if (!support::is_lower_hex_digit(c)) return false;
    }
    return true;
}

support::Expected<void, SessionStoreError> validate_preparation(
    const WorkspaceMutationPreparation& p) {
    if (!protocol::is_valid_durable_identifier(p.mutation_id) ||
        !protocol::is_valid_durable_identifier(p.run_input_id) ||
        !protocol::is_valid_run_identifier(p.run_id)) {
        return support::unexpected(SessionStoreError::invalid_identifier());
    }
    if (p.tool_call_id.empty() || p.tool_call_id.size() > kMaxToolCallIdBytes ||
        !is_sound_path(p.path)) {
        return support::unexpected(SessionStoreError::corrupt(kIdentityOrPathInvalid));
    }
    for (const auto* revision : {&p.before_revision, &p.after_revision}) {
        if (*revision && !is_content_revision(**revision)) {
            return support::unexpected(SessionStoreError::corrupt(kRevisionInvalid));
        }
    }
    if (!fits_operation(p) || !size_fits(p.before_byte_size) || !size_fits(p.after_byte_size)) {
        return support::unexpected(SessionStoreError::corrupt(kMetadataInvalid));
    }
    return {};
}

}  // namespace kesto::store::mutation
