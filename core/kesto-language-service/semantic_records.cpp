#include "kesto-language-service/semantic_records.h"

#include <string_view>

#include "kesto-protocol/record_writing.h"

namespace kesto::lsp {

namespace {

void write_string(std::string_view text, std::string& out) {
    protocol::write::append_string(out, text);
}

// Writes members in order, with the separators between those that are written.
class ObjectWriter {
  public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    ~ObjectWriter() { out_.push_back('}'); }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    std::string& member(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        write_string(name, out_);
        out_.push_back(':');
        return out_;
    }
    void text(std::string_view name, std::string_view value) { write_string(value, member(name)); }
    void optional_text(std::string_view name, const std::optional<std::string>& value) {
        if (value) text(name, *value);
    }
    void number(std::string_view name, std::uint64_t value) {
        member(name) += std::to_string(value);
    }
    void boolean(std::string_view name, bool value) { member(name) += value ? "true" : "false"; }
    template <class T>
    void record(std::string_view name, const T& value) {
        write_json(value, member(name));
    }
    template <class T>
    void array(std::string_view name, const std::vector<T>& items) {
        write_array(items, member(name));
    }

    template <class T>
    static void write_array(const std::vector<T>& items, std::string& out) {
        out.push_back('[');
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out.push_back(',');
            write_json(items[i], out);
        }
        out.push_back(']');
    }

  private:
    std::string& out_;
    bool first_ = true;
};

// Editor positions are 64-bit and outline positions 32-bit; both are written alike.
template <class P>
void write_position(const P& position, std::string& out) {
    ObjectWriter w(out);
    w.number("line", position.line);
    w.number("character", position.character);
}

template <class R>
void write_range(const R& range, std::string& out) {
    ObjectWriter w(out);
    w.record("start", range.start);
    w.record("end", range.end);
}

}  // namespace

void write_json(const EditorPosition& position, std::string& out) {
    write_position(position, out);
}

void write_json(const EditorRange& range, std::string& out) {
    write_range(range, out);
}

void write_json(const EditorEdit& edit, std::string& out) {
    ObjectWriter w(out);
    w.record("range", edit.range);
    w.text("newText", edit.newText);
}

void write_json(const EditorCompletionItem& item, std::string& out) {
    ObjectWriter w(out);
    w.text("handle", item.handle);
    w.text("label", item.label);
    w.optional_text("detail", item.detail);
    w.optional_text("documentation", item.documentation);
    w.optional_text("sortText", item.sortText);
    w.optional_text("filterText", item.filterText);
    w.text("insertFormat", contract::raw_value(item.insertFormat));
    if (item.edit) w.record("edit", *item.edit);
    w.array("additionalEdits", item.additionalEdits);
    w.boolean("resolved", item.resolved);
    w.optional_text("unavailableReason", item.unavailableReason);
}

void write_json(const EditorSignature& signature, std::string& out) {
    ObjectWriter w(out);
    w.text("label", signature.label);
    w.optional_text("documentation", signature.documentation);
    if (signature.activeParameterStart)
        w.number("activeParameterStart", *signature.activeParameterStart);
    if (signature.activeParameterEnd) w.number("activeParameterEnd", *signature.activeParameterEnd);
}

void write_json(const std::vector<EditorSignature>& signatures, std::string& out) {
    ObjectWriter::write_array(signatures, out);
}

void write_json(const OutlinePosition& position, std::string& out) {
    write_position(position, out);
}

void write_json(const OutlineRange& range, std::string& out) {
    write_range(range, out);
}

void write_json(const OutlineSymbol& symbol, std::string& out) {
    ObjectWriter w(out);
    w.text("name", symbol.name);
    w.text("kind", symbol.kind);
    if (symbol.detail) {
        w.text("detail", *symbol.detail);
    } else {
        w.member("detail") += "null";
    }
    w.record("range", symbol.range);
    w.record("selectionRange", symbol.selection_range);
    w.array("children", symbol.children);
}

void write_json(const SymbolOutline& outline, std::string& out) {
    ObjectWriter w(out);
    w.record("serverId", outline.server_id);
    w.number("sessionGeneration", outline.session_generation);
    w.boolean("hierarchical", outline.hierarchical);
    w.array("symbols", outline.symbols);
    w.boolean("truncated", outline.truncated);
}

void write_json(SemanticServerId id, std::string& out) {
    write_string(server_id_name(id), out);
}

}  // namespace kesto::lsp
