#include "kesto-language-service/lsp_types.h"

#include <initializer_list>
#include <tuple>
#include <utility>

#include "kesto-protocol/record_reading.h"

namespace kesto::lsp {
namespace {

// The members of an item the protocol defines; an item sent back keeps these only.
nlohmann::json keep_members(const nlohmann::json& value, std::initializer_list<const char*> names) {
    nlohmann::json out = nlohmann::json::object();
    for (const char* name : names) {
        const auto it = value.find(name);
        if (it != value.end()) out[name] = *it;
    }
    return out;
}

struct WorkspaceSymbolLocation {
    std::string uri;
    std::optional<Range> range;
};

struct WorkspaceSymbolFields {
    std::string name;
    std::uint32_t kind = 0;
    std::optional<std::string> container_name;
    WorkspaceSymbolLocation location;
};

}  // namespace
}  // namespace kesto::lsp

namespace kesto::protocol::read {

using namespace kesto::lsp;  // NOLINT: the traits below name many of its records

#define KESTO_LSP_RECORD(Type, ...)                                    \
    template <>                                                        \
    struct RecordTraits<Type> {                                        \
        static constexpr std::string_view name = #Type;                \
        static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip; \
        static constexpr auto fields = std::tuple{__VA_ARGS__};        \
    };

KESTO_LSP_RECORD(Position, field("line", &Position::line), field("character", &Position::character))
KESTO_LSP_RECORD(Range, field("start", &Range::start), field("end", &Range::end))
KESTO_LSP_RECORD(Location, field("uri", &Location::uri), field("range", &Location::range))
KESTO_LSP_RECORD(LocationLink, field("originSelectionRange", &LocationLink::origin_selection_range),
                 field("targetUri", &LocationLink::target_uri),
                 field("targetRange", &LocationLink::target_range),
                 field("targetSelectionRange", &LocationLink::target_selection_range))
KESTO_LSP_RECORD(TextEdit, field("range", &TextEdit::range), field("newText", &TextEdit::new_text))
KESTO_LSP_RECORD(CallHierarchyItemFields, field("name", &CallHierarchyItemFields::name),
                 field("kind", &CallHierarchyItemFields::kind),
                 field("detail", &CallHierarchyItemFields::detail),
                 field("uri", &CallHierarchyItemFields::uri),
                 field("range", &CallHierarchyItemFields::range),
                 field("selectionRange", &CallHierarchyItemFields::selection_range))
KESTO_LSP_RECORD(CallHierarchyIncomingCall, field("from", &CallHierarchyIncomingCall::from),
                 field("fromRanges", &CallHierarchyIncomingCall::from_ranges))
KESTO_LSP_RECORD(CallHierarchyOutgoingCall, field("to", &CallHierarchyOutgoingCall::to),
                 field("fromRanges", &CallHierarchyOutgoingCall::from_ranges))
KESTO_LSP_RECORD(Hover, field("contents", &Hover::contents), field("range", &Hover::range))
KESTO_LSP_RECORD(DocumentSymbol, field("name", &DocumentSymbol::name),
                 field("detail", &DocumentSymbol::detail), field("kind", &DocumentSymbol::kind),
                 field("deprecated", &DocumentSymbol::deprecated),
                 field("range", &DocumentSymbol::range),
                 field("selectionRange", &DocumentSymbol::selection_range),
                 defaulted("children", &DocumentSymbol::children))
KESTO_LSP_RECORD(SymbolInformation, field("name", &SymbolInformation::name),
                 field("kind", &SymbolInformation::kind),
                 field("deprecated", &SymbolInformation::deprecated),
                 field("location", &SymbolInformation::location),
                 field("containerName", &SymbolInformation::container_name))
KESTO_LSP_RECORD(WorkspaceSymbolLocation, field("uri", &WorkspaceSymbolLocation::uri),
                 field("range", &WorkspaceSymbolLocation::range))
KESTO_LSP_RECORD(WorkspaceSymbolFields, field("name", &WorkspaceSymbolFields::name),
                 field("kind", &WorkspaceSymbolFields::kind),
                 field("containerName", &WorkspaceSymbolFields::container_name),
                 field("location", &WorkspaceSymbolFields::location))
KESTO_LSP_RECORD(CompletionItemFields, field("label", &CompletionItemFields::label),
                 field("kind", &CompletionItemFields::kind),
                 field("detail", &CompletionItemFields::detail),
                 field("documentation", &CompletionItemFields::documentation),
                 field("sortText", &CompletionItemFields::sort_text),
                 field("filterText", &CompletionItemFields::filter_text),
                 field("insertText", &CompletionItemFields::insert_text),
                 field("insertTextFormat", &CompletionItemFields::insert_text_format),
                 field("textEdit", &CompletionItemFields::text_edit),
                 field("additionalTextEdits", &CompletionItemFields::additional_text_edits))
KESTO_LSP_RECORD(CompletionList, field("isIncomplete", &CompletionList::is_incomplete),
                 field("items", &CompletionList::items))
KESTO_LSP_RECORD(ParameterInformation, field("label", &ParameterInformation::label),
                 field("documentation", &ParameterInformation::documentation))
KESTO_LSP_RECORD(SignatureInformation, field("label", &SignatureInformation::label),
                 field("documentation", &SignatureInformation::documentation),
                 defaulted("parameters", &SignatureInformation::parameters),
                 field("activeParameter", &SignatureInformation::active_parameter))
KESTO_LSP_RECORD(SignatureHelp, field("signatures", &SignatureHelp::signatures),
                 field("activeSignature", &SignatureHelp::active_signature),
                 field("activeParameter", &SignatureHelp::active_parameter))

#undef KESTO_LSP_RECORD

// Items that go back to the server keep the members the server sent.
template <>
struct Reader<CallHierarchyItem> {
    template <class N>
    static ReadResult<CallHierarchyItem> read(N& n, const Context& ctx) {
        if (node::kind(n) != node::Kind::Object)
            return support::unexpected(invalid_type(ctx, n, "struct CallHierarchyItem"));
        nlohmann::json value = node::take_json(n);
        nlohmann::json raw = keep_members(
            value, {"name", "kind", "tags", "detail", "uri", "range", "selectionRange", "data"});
        auto fields = read_node<CallHierarchyItemFields>(value, ctx);
        if (!fields) return support::unexpected(std::move(fields).error());
        return CallHierarchyItem{std::move(*fields), std::move(raw)};
    }
};

template <>
struct Reader<CompletionItem> {
    template <class N>
    static ReadResult<CompletionItem> read(N& n, const Context& ctx) {
        if (node::kind(n) != node::Kind::Object)
            return support::unexpected(invalid_type(ctx, n, "struct CompletionItem"));
        nlohmann::json value = node::take_json(n);
        nlohmann::json raw =
            keep_members(value, {"label", "labelDetails", "kind", "tags", "detail", "documentation",
                                 "deprecated", "preselect", "sortText", "filterText", "insertText",
                                 "insertTextFormat", "insertTextMode", "textEdit", "textEditText",
                                 "additionalTextEdits", "commitCharacters", "command", "data"});
        auto fields = read_node<CompletionItemFields>(value, ctx);
        if (!fields) return support::unexpected(std::move(fields).error());
        return CompletionItem{std::move(*fields), std::move(raw)};
    }
};

template <>
struct Reader<WorkspaceSymbol> {
    template <class N>
    static ReadResult<WorkspaceSymbol> read(N& n, const Context& ctx) {
        auto f = read_node<WorkspaceSymbolFields>(n, ctx);
        if (!f) return support::unexpected(std::move(f).error());
        return WorkspaceSymbol{std::move(f->name), f->kind, std::move(f->container_name),
                               std::move(f->location.uri), f->location.range};
    }
};

}  // namespace kesto::protocol::read

namespace kesto::lsp {
namespace {

template <class T>
Decoded<T> read_as(nlohmann::json&& value) {
    auto read = protocol::read::from_json_value<T>(std::move(value));
    if (!read) return support::unexpected(read.error().message);
    return std::move(*read);
}

template <class T>
Decoded<std::optional<T>> read_optional(nlohmann::json&& value) {
    if (value.is_null()) return std::optional<T>();
    auto read = read_as<T>(std::move(value));
    if (!read) return support::unexpected(std::move(read).error());
    return std::optional<T>(std::move(*read));
}

// Picks the alternative of an array result by a member its first element has.
bool first_has(const nlohmann::json& value, const char* member) {
    return value.is_array() && !value.empty() && value.front().is_object() &&
           value.front().contains(member);
}

template <class Variant, class Alt>
Decoded<std::optional<Variant>> as_variant(Decoded<Alt>&& read) {
    if (!read) return support::unexpected(std::move(read).error());
    return std::optional<Variant>(Variant(std::move(*read)));
}

void set_if(nlohmann::json& out, const char* name, const std::optional<bool>& value) {
    if (value) out[name] = *value;
}

}  // namespace

nlohmann::json to_json(const Position& position) {
    return {{"line", position.line}, {"character", position.character}};
}

nlohmann::json to_json(const Range& range) {
    return {{"start", to_json(range.start)}, {"end", to_json(range.end)}};
}

static nlohmann::json text_document(const std::string& uri) {
    return {{"uri", uri}};
}

nlohmann::json to_json(const TextDocumentPositionParams& params) {
    return {{"textDocument", text_document(params.uri)}, {"position", to_json(params.position)}};
}

nlohmann::json to_json(const ReferenceParams& params) {
    return {{"textDocument", text_document(params.uri)},
            {"position", to_json(params.position)},
            {"context", {{"includeDeclaration", params.include_declaration}}}};
}

nlohmann::json to_json(const CallHierarchyCallsParams& params) {
    return {{"item", params.item.raw}};
}

nlohmann::json to_json(const DocumentSymbolParams& params) {
    return {{"textDocument", text_document(params.uri)}};
}

nlohmann::json to_json(const WorkspaceSymbolParams& params) {
    return {{"query", params.query}};
}

nlohmann::json to_json(const CompletionParams& params) {
    nlohmann::json out = {{"textDocument", text_document(params.uri)},
                          {"position", to_json(params.position)}};
    if (params.context) {
        nlohmann::json context = {{"triggerKind", params.context->trigger_kind}};
        if (params.context->trigger_character) {
            context["triggerCharacter"] = *params.context->trigger_character;
        }
        out["context"] = std::move(context);
    }
    return out;
}

nlohmann::json to_json(const CompletionItem& item) {
    return item.raw;
}

nlohmann::json to_json(const SignatureHelpParams& params) {
    nlohmann::json out = {{"textDocument", text_document(params.uri)},
                          {"position", to_json(params.position)}};
    if (params.context) out["context"] = *params.context;
    return out;
}

nlohmann::json to_json(const DocumentFormattingParams& params) {
    nlohmann::json options(params.options.properties);
    options["tabSize"] = params.options.tab_size;
    options["insertSpaces"] = params.options.insert_spaces;
    set_if(options, "trimTrailingWhitespace", params.options.trim_trailing_whitespace);
    set_if(options, "insertFinalNewline", params.options.insert_final_newline);
    set_if(options, "trimFinalNewlines", params.options.trim_final_newlines);
    return {{"textDocument", text_document(params.uri)}, {"options", std::move(options)}};
}

Decoded<std::optional<DefinitionResult>> decode_definition(nlohmann::json&& value) {
    if (value.is_null()) return std::optional<DefinitionResult>();
    if (value.is_object()) return as_variant<DefinitionResult>(read_as<Location>(std::move(value)));
    if (first_has(value, "targetUri")) {
        return as_variant<DefinitionResult>(read_as<std::vector<LocationLink>>(std::move(value)));
    }
    return as_variant<DefinitionResult>(read_as<std::vector<Location>>(std::move(value)));
}

Decoded<std::optional<std::vector<Location>>> decode_locations(nlohmann::json&& value) {
    return read_optional<std::vector<Location>>(std::move(value));
}

Decoded<std::optional<std::vector<CallHierarchyItem>>> decode_call_hierarchy_items(
    nlohmann::json&& value) {
    return read_optional<std::vector<CallHierarchyItem>>(std::move(value));
}

Decoded<std::optional<std::vector<CallHierarchyIncomingCall>>> decode_incoming_calls(
    nlohmann::json&& value) {
    return read_optional<std::vector<CallHierarchyIncomingCall>>(std::move(value));
}

Decoded<std::optional<std::vector<CallHierarchyOutgoingCall>>> decode_outgoing_calls(
    nlohmann::json&& value) {
    return read_optional<std::vector<CallHierarchyOutgoingCall>>(std::move(value));
}

Decoded<std::optional<Hover>> decode_hover(nlohmann::json&& value) {
    return read_optional<Hover>(std::move(value));
}

Decoded<std::optional<DocumentSymbolResult>> decode_document_symbols(nlohmann::json&& value) {
    if (value.is_null()) return std::optional<DocumentSymbolResult>();
    if (first_has(value, "location")) {
        return as_variant<DocumentSymbolResult>(
            read_as<std::vector<SymbolInformation>>(std::move(value)));
    }
    return as_variant<DocumentSymbolResult>(read_as<std::vector<DocumentSymbol>>(std::move(value)));
}

Decoded<std::optional<WorkspaceSymbolResult>> decode_workspace_symbols(nlohmann::json&& value) {
    if (value.is_null()) return std::optional<WorkspaceSymbolResult>();
    // A location without a range can only be a WorkspaceSymbol.
    bool uri_only = false;
    if (value.is_array()) {
        for (const auto& item : value) {
            const auto location = item.is_object() ? item.find("location") : item.end();
            if (item.is_object() && location != item.end() && location->is_object() &&
                !location->contains("range")) {
                uri_only = true;
            }
        }
    }
    if (uri_only) {
        return as_variant<WorkspaceSymbolResult>(
            read_as<std::vector<WorkspaceSymbol>>(std::move(value)));
    }
    return as_variant<WorkspaceSymbolResult>(
        read_as<std::vector<SymbolInformation>>(std::move(value)));
}

Decoded<std::optional<CompletionResult>> decode_completion(nlohmann::json&& value) {
    if (value.is_null()) return std::optional<CompletionResult>();
    if (value.is_object()) {
        return as_variant<CompletionResult>(read_as<CompletionList>(std::move(value)));
    }
    return as_variant<CompletionResult>(read_as<std::vector<CompletionItem>>(std::move(value)));
}

Decoded<CompletionItem> decode_completion_item(nlohmann::json&& value) {
    return read_as<CompletionItem>(std::move(value));
}

Decoded<std::optional<SignatureHelp>> decode_signature_help(nlohmann::json&& value) {
    return read_optional<SignatureHelp>(std::move(value));
}

Decoded<std::optional<std::vector<TextEdit>>> decode_text_edits(nlohmann::json&& value) {
    return read_optional<std::vector<TextEdit>>(std::move(value));
}

}  // namespace kesto::lsp
