#include "kesto-protocol/semantic.h"

#include "kesto-protocol/record_reading.h"

#include <cstdint>

#include "kesto-support/ascii.h"
#include "kesto-support/utf8.h"

namespace kesto::protocol {
namespace {

constexpr std::string_view kContentHashPrefix = "sha256:";
constexpr std::size_t kContentHashDigits = 64;

// 1 to 4,096 bytes, relative, no NUL and no backslash, every segment non-empty and neither "."
// nor "..". Stricter than the shared workspace-path rule, which it includes.
bool is_bounded_workspace_relative_path(std::string_view path) noexcept {
    if (!validate_workspace_relative_path(path).is_valid()) return false;
    if (path.size() > kMaxSemanticPathBytes || path.find('\\') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        std::string_view segment = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool is_content_hash(const nlohmann::json& value) noexcept {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != kContentHashPrefix.size() + kContentHashDigits ||
        !std::string_view(text).starts_with(kContentHashPrefix)) {
        return false;
    }
    for (std::size_t i = kContentHashPrefix.size(); i < text.size(); ++i) {
        if (!support::is_lower_hex_digit(text[i])) return false;
    }
    return true;
}

// An integer literal of zero or more; a number with a fraction or an exponent is not one.
bool is_buffer_revision(const nlohmann::json& value) noexcept {
    if (value.is_number_unsigned()) return true;
    return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

bool is_expected_revision(const Revision& revision) noexcept {
    if (revision.kind == "contentHash") return is_content_hash(revision.value);
    if (revision.kind == "bufferRevision") return is_buffer_revision(revision.value);
    return false;
}

// Refuses what would name something outside the workspace. The empty path is left to the
// request's length rule, which answers it with the request's own message.
ValidationMessage validate_query_path(std::string_view path) noexcept {
    if (path.empty()) return ValidationMessage::valid();
    return validate_workspace_relative_path(path);
}

}  // namespace

ValidationMessage WorkspaceSemanticStatusParams::validate() const noexcept {
    if (auto m = validate_workspace_id(workspace_id); !m.is_valid()) return m;
    return validate_query_path(path);
}

ValidationMessage WorkspaceSemanticServerConfigureParams::validate() const noexcept {
    return validate_workspace_id(workspace_id);
}

ValidationMessage WorkspaceSemanticQueryParams::validate() const noexcept {
    if (auto m = validate_workspace_id(workspace_id); !m.is_valid()) return m;
    return validate_query_path(path);
}

ValidationMessage WorkspaceSemanticDocumentParams::validate() const noexcept {
    if (auto m = validate_workspace_id(workspace_id); !m.is_valid()) return m;
    if (!is_bounded_workspace_relative_path(path)) {
        return ValidationMessage::invalid(kSemanticPathMessage);
    }
    if (!is_expected_revision(expected_revision)) {
        return ValidationMessage::invalid(kSemanticRevisionMessage);
    }
    return ValidationMessage::valid();
}

ValidationMessage WorkspaceSemanticHoverParams::validate() const noexcept {
    return document.validate();
}

ValidationMessage WorkspaceSemanticSymbolsParams::validate() const noexcept {
    if (auto m = validate_workspace_id(workspace_id); !m.is_valid()) return m;
    if (!is_bounded_workspace_relative_path(anchor_path)) {
        return ValidationMessage::invalid(kSemanticPathMessage);
    }
    std::size_t characters = support::count_code_points(support::trim_unicode_white_space(query));
    if (characters == 0 || characters > kMaxSymbolQueryCharacters || limit == 0 ||
        limit > kMaxSymbolLimit) {
        return ValidationMessage::invalid(kSymbolQueryMessage);
    }
    return ValidationMessage::valid();
}

}  // namespace kesto::protocol

// The reading of the records that semantic.h declares, compiled here once.
namespace kesto::protocol::read {

// Reads `Wire` and regroups it; a fault of the read passes unchanged.
template <>
struct Reader<WorkspaceSemanticHoverParams> {
    template <class N>
    static ReadResult<WorkspaceSemanticHoverParams> read(N& n, const Context& ctx) {
        auto wire = read_node<WorkspaceSemanticHoverParams::Wire>(n, ctx);
        if (!wire) return support::unexpected(std::move(wire).error());
        WorkspaceSemanticHoverParams out;
        out.document.workspace_id = std::move(wire->workspace_id);
        out.document.path = std::move(wire->path);
        out.document.expected_revision = std::move(wire->expected_revision);
        out.document.overlay_generation = wire->overlay_generation;
        out.document.automatic = wire->automatic;
        out.position = wire->position;
        return out;
    }
};

template struct Reading<WorkspaceSemanticStatusParams>;
template struct Reading<WorkspaceSemanticServerConfigureParams>;
template struct Reading<WorkspaceSemanticQueryParams>;
template struct Reading<WorkspaceSemanticDocumentParams>;
template struct Reading<WorkspaceSemanticHoverParams>;
template struct TextReading<WorkspaceSemanticHoverParams>;
template struct Reading<WorkspaceSemanticSymbolsParams>;
}  // namespace kesto::protocol::read
