// The records in which semantic results reach the application, and their one compact JSON
// form: members in a fixed order, no white space. Sizes measured in this form are what the
// workspace backend's response and cache limits count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kesto-contract/kap_contract.h"
#include "kesto-language-service/server_registry.h"

namespace kesto::lsp {

using EditorCompletionItem = contract::KAPEditorCompletionItem;
using EditorEdit = contract::KAPEditorTextEdit;
using EditorRange = contract::KAPRange;
using EditorPosition = contract::KAPPosition;
using EditorSignature = contract::KAPEditorSignature;

struct OutlinePosition {
    std::uint32_t line = 0;
    std::uint32_t character = 0;
    friend bool operator==(const OutlinePosition&, const OutlinePosition&) = default;
};

struct OutlineRange {
    OutlinePosition start;
    OutlinePosition end;
    friend bool operator==(const OutlineRange&, const OutlineRange&) = default;
};

struct OutlineSymbol {
    std::string name;
    std::string kind;
    std::optional<std::string> detail;  // written as null when absent
    OutlineRange range;
    OutlineRange selection_range;
    std::vector<OutlineSymbol> children;
};

struct SymbolOutline {
    SemanticServerId server_id = SemanticServerId::Clangd;
    std::uint64_t session_generation = 0;
    bool hierarchical = false;
    std::vector<OutlineSymbol> symbols;
    bool truncated = false;
};

// Each appends the record's compact JSON text to `out`.
void write_json(const EditorPosition& position, std::string& out);
void write_json(const EditorRange& range, std::string& out);
void write_json(const EditorEdit& edit, std::string& out);
void write_json(const EditorCompletionItem& item, std::string& out);
void write_json(const EditorSignature& signature, std::string& out);
void write_json(const std::vector<EditorSignature>& signatures, std::string& out);
void write_json(const OutlinePosition& position, std::string& out);
void write_json(const OutlineRange& range, std::string& out);
void write_json(const OutlineSymbol& symbol, std::string& out);
void write_json(const SymbolOutline& outline, std::string& out);
void write_json(SemanticServerId id, std::string& out);

// The record's JSON text alone.
template <class T>
std::string to_compact_json(const T& record) {
    std::string out;
    write_json(record, out);
    return out;
}

}  // namespace kesto::lsp
