// The Language Server Protocol structures of the thirteen requests the agent core sends, their
// parameters' JSON form and the decoding of their answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-support/expected.h"

namespace kesto::lsp {

// Characters count UTF-16 code units: the only encoding our sessions accept.
struct Position {
    std::uint32_t line = 0;
    std::uint32_t character = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Range {
    Position start;
    Position end;
    friend bool operator==(const Range&, const Range&) = default;
};

struct Location {
    std::string uri;
    Range range;
    friend bool operator==(const Location&, const Location&) = default;
};

struct LocationLink {
    std::optional<Range> origin_selection_range;
    std::string target_uri;
    Range target_range;
    Range target_selection_range;
};

struct TextEdit {
    Range range;
    std::string new_text;
};

struct CallHierarchyItemFields {
    std::string name;
    std::uint32_t kind = 0;
    std::optional<std::string> detail;
    std::string uri;
    Range range;
    Range selection_range;
};

// An item the server wants back unchanged: `raw` holds its members as the server sent them (only
// those the protocol defines), "data" included.
struct CallHierarchyItem : CallHierarchyItemFields {
    nlohmann::json raw;
};

struct CallHierarchyIncomingCall {
    CallHierarchyItem from;
    std::vector<Range> from_ranges;
};

struct CallHierarchyOutgoingCall {
    CallHierarchyItem to;
    std::vector<Range> from_ranges;
};

struct Hover {
    nlohmann::json contents;  // MarkupContent, MarkedString or an array of MarkedString
    std::optional<Range> range;
};

struct DocumentSymbol {
    std::string name;
    std::optional<std::string> detail;
    std::uint32_t kind = 0;
    std::optional<bool> deprecated;
    Range range;
    Range selection_range;
    std::vector<DocumentSymbol> children;
};

struct SymbolInformation {
    std::string name;
    std::uint32_t kind = 0;
    std::optional<bool> deprecated;
    Location location;
    std::optional<std::string> container_name;
};

// A workspace symbol's location may carry only a uri.
struct WorkspaceSymbol {
    std::string name;
    std::uint32_t kind = 0;
    std::optional<std::string> container_name;
    std::string uri;
    std::optional<Range> range;
};

struct CompletionItemFields {
    std::string label;
    std::optional<std::uint32_t> kind;
    std::optional<std::string> detail;
    std::optional<nlohmann::json> documentation;  // a string or MarkupContent
    std::optional<std::string> sort_text;
    std::optional<std::string> filter_text;
    std::optional<std::string> insert_text;
    std::optional<std::uint32_t> insert_text_format;
    std::optional<nlohmann::json> text_edit;  // TextEdit or InsertReplaceEdit
    std::optional<std::vector<TextEdit>> additional_text_edits;
};

struct CompletionItem : CompletionItemFields {
    nlohmann::json raw;  // sent back unchanged by completionItem/resolve
};

struct CompletionList {
    bool is_incomplete = false;
    std::vector<CompletionItem> items;
};

struct ParameterInformation {
    nlohmann::json label;  // a string or a pair of offsets
    std::optional<nlohmann::json> documentation;
};

struct SignatureInformation {
    std::string label;
    std::optional<nlohmann::json> documentation;
    std::vector<ParameterInformation> parameters;
    std::optional<std::uint32_t> active_parameter;
};

struct SignatureHelp {
    std::vector<SignatureInformation> signatures;
    std::optional<std::uint32_t> active_signature;
    std::optional<std::uint32_t> active_parameter;
};

// ---------------------------------------------------------------------------------------------
// Parameters

struct TextDocumentPositionParams {
    std::string uri;
    Position position;
};

struct ReferenceParams {
    std::string uri;
    Position position;
    bool include_declaration = false;
};

struct CallHierarchyCallsParams {
    CallHierarchyItem item;
};

struct DocumentSymbolParams {
    std::string uri;
};

struct WorkspaceSymbolParams {
    std::string query;
};

struct CompletionContext {
    std::uint32_t trigger_kind = 1;
    std::optional<std::string> trigger_character;
};

struct CompletionParams {
    std::string uri;
    Position position;
    std::optional<CompletionContext> context;
};

struct SignatureHelpParams {
    std::string uri;
    Position position;
    std::optional<nlohmann::json> context;  // SignatureHelpContext as the caller builds it
};

struct FormattingOptions {
    std::uint32_t tab_size = 4;
    bool insert_spaces = true;
    std::optional<bool> trim_trailing_whitespace;
    std::optional<bool> insert_final_newline;
    std::optional<bool> trim_final_newlines;
    nlohmann::json::object_t properties;  // further formatting properties
};

struct DocumentFormattingParams {
    std::string uri;
    FormattingOptions options;
};

nlohmann::json to_json(const TextDocumentPositionParams& params);
nlohmann::json to_json(const ReferenceParams& params);
nlohmann::json to_json(const CallHierarchyCallsParams& params);
nlohmann::json to_json(const DocumentSymbolParams& params);
nlohmann::json to_json(const WorkspaceSymbolParams& params);
nlohmann::json to_json(const CompletionParams& params);
nlohmann::json to_json(const CompletionItem& item);
nlohmann::json to_json(const SignatureHelpParams& params);
nlohmann::json to_json(const DocumentFormattingParams& params);
nlohmann::json to_json(const Position& position);
nlohmann::json to_json(const Range& range);

// ---------------------------------------------------------------------------------------------
// Results

using DefinitionResult = std::variant<Location, std::vector<Location>, std::vector<LocationLink>>;
using DocumentSymbolResult =
    std::variant<std::vector<DocumentSymbol>, std::vector<SymbolInformation>>;
using WorkspaceSymbolResult =
    std::variant<std::vector<SymbolInformation>, std::vector<WorkspaceSymbol>>;
using CompletionResult = std::variant<std::vector<CompletionItem>, CompletionList>;

template <class T>
using Decoded = support::Expected<T, std::string>;

// Each decodes a result member; null is the absent result (nullopt).
Decoded<std::optional<DefinitionResult>> decode_definition(nlohmann::json&& value);
Decoded<std::optional<std::vector<Location>>> decode_locations(nlohmann::json&& value);
Decoded<std::optional<std::vector<CallHierarchyItem>>> decode_call_hierarchy_items(
    nlohmann::json&& value);
Decoded<std::optional<std::vector<CallHierarchyIncomingCall>>> decode_incoming_calls(
    nlohmann::json&& value);
Decoded<std::optional<std::vector<CallHierarchyOutgoingCall>>> decode_outgoing_calls(
    nlohmann::json&& value);
Decoded<std::optional<Hover>> decode_hover(nlohmann::json&& value);
Decoded<std::optional<DocumentSymbolResult>> decode_document_symbols(nlohmann::json&& value);
Decoded<std::optional<WorkspaceSymbolResult>> decode_workspace_symbols(nlohmann::json&& value);
Decoded<std::optional<CompletionResult>> decode_completion(nlohmann::json&& value);
// A null result does not decode.
Decoded<CompletionItem> decode_completion_item(nlohmann::json&& value);
Decoded<std::optional<SignatureHelp>> decode_signature_help(nlohmann::json&& value);
Decoded<std::optional<std::vector<TextEdit>>> decode_text_edits(nlohmann::json&& value);

// ---------------------------------------------------------------------------------------------
// The thirteen methods: name, parameter record, result type and decoder.

#define KESTO_LSP_METHOD(Name, text, ParamsType, ResultType, decoder) \
    struct Name {                                                     \
        static constexpr std::string_view method = text;              \
        using Params = ParamsType;                                    \
        using Result = ResultType;                                    \
        static Decoded<Result> decode(nlohmann::json&& value) {       \
            return decoder(std::move(value));                         \
        }                                                             \
    };

KESTO_LSP_METHOD(Definition, "textDocument/definition", TextDocumentPositionParams,
                 std::optional<DefinitionResult>, decode_definition)
KESTO_LSP_METHOD(Implementation, "textDocument/implementation", TextDocumentPositionParams,
                 std::optional<DefinitionResult>, decode_definition)
KESTO_LSP_METHOD(References, "textDocument/references", ReferenceParams,
                 std::optional<std::vector<Location>>, decode_locations)
KESTO_LSP_METHOD(PrepareCallHierarchy, "textDocument/prepareCallHierarchy",
                 TextDocumentPositionParams, std::optional<std::vector<CallHierarchyItem>>,
                 decode_call_hierarchy_items)
KESTO_LSP_METHOD(IncomingCalls, "callHierarchy/incomingCalls", CallHierarchyCallsParams,
                 std::optional<std::vector<CallHierarchyIncomingCall>>, decode_incoming_calls)
KESTO_LSP_METHOD(OutgoingCalls, "callHierarchy/outgoingCalls", CallHierarchyCallsParams,
                 std::optional<std::vector<CallHierarchyOutgoingCall>>, decode_outgoing_calls)
KESTO_LSP_METHOD(HoverRequest, "textDocument/hover", TextDocumentPositionParams,
                 std::optional<Hover>, decode_hover)
KESTO_LSP_METHOD(DocumentSymbols, "textDocument/documentSymbol", DocumentSymbolParams,
                 std::optional<DocumentSymbolResult>, decode_document_symbols)
KESTO_LSP_METHOD(WorkspaceSymbols, "workspace/symbol", WorkspaceSymbolParams,
                 std::optional<WorkspaceSymbolResult>, decode_workspace_symbols)
KESTO_LSP_METHOD(Completion, "textDocument/completion", CompletionParams,
                 std::optional<CompletionResult>, decode_completion)
KESTO_LSP_METHOD(ResolveCompletionItem, "completionItem/resolve", CompletionItem, CompletionItem,
                 decode_completion_item)
KESTO_LSP_METHOD(SignatureHelpRequest, "textDocument/signatureHelp", SignatureHelpParams,
                 std::optional<SignatureHelp>, decode_signature_help)
KESTO_LSP_METHOD(Formatting, "textDocument/formatting", DocumentFormattingParams,
                 std::optional<std::vector<TextEdit>>, decode_text_edits)

#undef KESTO_LSP_METHOD

}  // namespace kesto::lsp
