#include "kesto-core/tools/model_view.h"

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-support/json_reader.h"

namespace kesto::core::model_view {

namespace {

using nlohmann::json;

constexpr std::string_view kDot = " \xC2\xB7 ";  // " · "
constexpr std::string_view kNoFinalNewline = "\\ No newline at end of file";
constexpr std::size_t kNumberingLimit = 8'192;

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> unsigned_of(const json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::int64_t> signed_of(const json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value->get<std::uint64_t>());
    }
    return std::nullopt;
}

const std::string* string_of(const json* value) {
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool is_true(const json* value) {
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool is_one_line(const std::string& text) {
    return text.find_first_of("\r\n") == std::string::npos;
}

std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A string as itself, anything else as compact JSON.
std::string text_of(const json& value) {
    return value.is_string() ? value.get<std::string>() : compact(value);
}

// Ends a written body: one final line feed is dropped, a missing one is reported.
void end_body(std::string& out) {
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    } else {
        out.push_back('\n');
        out.append(kNoFinalNewline);
    }
}

std::optional<std::string> source_label(const json* source) {
    const std::string* text = string_of(source);
    if (text == nullptr) return std::nullopt;
    if (*text == "disk") return "disk";
    if (*text == "gitTree") return "git";
    if (*text == "bufferOverlay") return "editor buffer";
    return std::nullopt;
}

std::optional<std::string> revision_label(const json* revision) {
    if (revision == nullptr) return std::nullopt;
    const std::string* kind = string_of(member(*revision, "kind"));
    if (kind == nullptr) return std::nullopt;
    const json* raw = member(*revision, "value");
    const std::string value = raw == nullptr ? "null" : text_of(*raw);
    if (*kind == "gitCommit") return "commit " + value;
    if (*kind == "contentHash") return value;
    if (*kind == "metadataHash") return "metadata " + value;
    if (*kind == "bufferRevision") return "buffer " + value;
    return *kind + " " + value;
}

// Writes the block of one document value; false when its shape does not fit.
bool document_block(std::string& out, const json& document, bool omit_bodies) {
    const std::string* path = string_of(member(document, "path"));
    const json* range = member(document, "range");
    const auto start = unsigned_of(range == nullptr ? nullptr : member(*range, "startLine"));
    const auto end = unsigned_of(range == nullptr ? nullptr : member(*range, "endLine"));
    const std::string* content = string_of(member(document, "content"));
    if (path == nullptr || !start || !end || content == nullptr) return false;
    const auto source = source_label(member(document, "source"));
    const auto revision = revision_label(member(document, "revision"));
    if (!source || !revision) return false;

    out.append(*path).append(":").append(std::to_string(*start)).append("-");
    out.append(std::to_string(*end)).append(kDot).append(*source).append(kDot);
    out.append("revision ").append(*revision);
    if (const std::string* requested = string_of(member(document, "requestedRevision")))
        out.append(" (requested ").append(*requested).append(")");
    if (is_true(member(document, "truncated"))) {
        const std::string* reason = string_of(member(document, "limitReason"));
        out.append(kDot).append("truncated by ").append(reason ? *reason : "maxBytes");
        if (const auto next = unsigned_of(member(document, "nextLine")))
            out.append("; continue at line ").append(std::to_string(*next));
    }

    if (omit_bodies) {
        out.append("\n(body omitted)");
        return true;
    }
    if (content->empty()) {
        out.append("\n(empty)");
        return true;
    }
    std::string numbered;
    std::size_t prefixes = 0;
    bool numbering = true;
    std::uint64_t number = *start;
    for (std::size_t at = 0; at < content->size();) {
        const std::size_t feed = content->find('\n', at);
        const std::size_t next = feed == std::string::npos ? content->size() : feed + 1;
        std::string prefix = std::to_string(number) + " | ";
        prefixes += prefix.size();
        if (prefixes > kNumberingLimit) {
            numbering = false;
            break;
        }
        numbered.append(prefix).append(*content, at, next - at);
        if (number != std::numeric_limits<std::uint64_t>::max()) ++number;
        at = next;
    }
    if (numbering) {
        out.push_back('\n');
        out.append(numbered);
    } else {
        out.append(kDot).append("lines unnumbered\n").append(*content);
    }
    end_body(out);
    return true;
}

std::optional<std::string> render_read(const json& value, bool omit_bodies) {
    const json* items = member(value, "items");
    const auto bytes = unsigned_of(member(value, "bytes"));
    const auto limit = unsigned_of(member(value, "limit"));
    if (items == nullptr || !items->is_array() || !bytes || !limit) return std::nullopt;
    std::string out = "workspace_read: " + std::to_string(items->size()) +
                      (items->size() == 1 ? " item, " : " items, ") + std::to_string(*bytes) +
                      " of " + std::to_string(*limit) + " bytes";
    std::size_t position = 0;
    for (const auto& item : *items) {
        const auto index = unsigned_of(member(item, "index"));
        out.append("\n## [").append(std::to_string(index ? *index : position)).append("] ");
        ++position;
        if (is_true(member(item, "ok"))) {
            if (!document_block(out, item, omit_bodies)) return std::nullopt;
            continue;
        }
        const json* error = member(item, "error");
        const std::string* code = error == nullptr ? nullptr : string_of(member(*error, "code"));
        if (code == nullptr || !error->is_object()) return std::nullopt;
        const std::string* path = string_of(member(item, "path"));
        const std::string* message = string_of(member(*error, "message"));
        out.append(path ? *path : "?").append(kDot).append("error ").append(*code).append(": ");
        if (message) out.append(*message);
        if (const std::string* requested = string_of(member(item, "requestedRevision")))
            out.append(" (requested ").append(*requested).append(")");
    }
    return out;
}

std::optional<std::string> render_read_context(const json& value, bool omit_bodies) {
    const std::string* reference = string_of(member(value, "referenceId"));
    if (reference == nullptr) return std::nullopt;
    std::string out = "workspace_read_context " + *reference + "\n## ";
    if (!document_block(out, value, omit_bodies)) return std::nullopt;
    const json* exact = member(value, "exactContentIncluded");
    if (exact != nullptr && exact->is_boolean() && !exact->get<bool>())
        out.append("\n(the referenced content was not fully included)");
    return out;
}

struct LineEntry {
    std::string text;
    bool match = false;
};

struct MatchGroup {
    std::string path;
    json source;
    std::map<std::uint64_t, std::vector<LineEntry>> lines;
    std::set<std::uint64_t> shortened;

    void add(std::uint64_t line, const std::string& text, bool match) {
        auto& entries = lines[line];
        for (auto& entry : entries) {
            if (entry.text == text) {
                entry.match = entry.match || match;
                return;
            }
        }
        entries.push_back({text, match});
    }
};

// Adds one array of context lines; false when its shape does not fit.
bool add_context(MatchGroup& group, const json* context) {
    if (context == nullptr || !context->is_array()) return false;
    for (const auto& line : *context) {
        const auto number = unsigned_of(member(line, "line"));
        const std::string* text = string_of(member(line, "text"));
        const json* truncated = member(line, "truncated");
        if (!number || text == nullptr || !is_one_line(*text) || truncated == nullptr ||
            !truncated->is_boolean()) {
            return false;
        }
        group.add(*number, *text, false);
        if (truncated->get<bool>()) group.shortened.insert(*number);
    }
    return true;
}

std::optional<std::string> render_search(const json& value, bool omit_bodies) {
    const json* matches = member(value, "matches");
    const auto files = unsigned_of(member(value, "filesScanned"));
    if (matches == nullptr || !matches->is_array() || !files) return std::nullopt;

    std::vector<MatchGroup> groups;
    for (const auto& match : *matches) {
        const std::string* path = string_of(member(match, "path"));
        const json* source = member(match, "source");
        const json* range = member(match, "range");
        const auto start = unsigned_of(range == nullptr ? nullptr : member(*range, "startLine"));
        const std::string* text = string_of(member(match, "lineText"));
        const json* shortened = member(match, "lineTextTruncated");
        if (path == nullptr || source == nullptr || !start || text == nullptr ||
            !is_one_line(*text) || shortened == nullptr || !shortened->is_boolean()) {
            return std::nullopt;
        }
        if (groups.empty() || groups.back().path != *path || groups.back().source != *source)
            groups.push_back({*path, *source, {}, {}});
        MatchGroup& group = groups.back();
        group.add(*start, *text, true);
        if (shortened->get<bool>()) group.shortened.insert(*start);
        if (!add_context(group, member(match, "beforeContext")) ||
            !add_context(group, member(match, "afterContext"))) {
            return std::nullopt;
        }
    }

    std::string out;
    if (matches->empty()) {
        out = "workspace_search: no matches; scanned " + std::to_string(*files) + " files";
    } else {
        out = "workspace_search: " + std::to_string(matches->size()) +
              (matches->size() == 1 ? " match in " : " matches in ") +
              std::to_string(groups.size()) + (groups.size() == 1 ? " file" : " files") +
              "; scanned " + std::to_string(*files) + " files";
    }
    if (is_true(member(value, "truncated"))) {
        const std::string* reason = string_of(member(value, "limitReason"));
        out.append("; truncated by ").append(reason ? *reason : "limit");
        out.append(", more matches may exist");
    }
    for (const auto& group : groups) {
        out.append("\n## ").append(group.path);
        if (group.source == "bufferOverlay") out.append(" (editor buffer)");
        if (omit_bodies) {
            out.append("\n(lines omitted)");
            continue;
        }
        std::string lines;
        std::optional<std::uint64_t> previous;
        for (const auto& [number, entries] : group.lines) {
            const std::uint64_t expected =
                previous && *previous != std::numeric_limits<std::uint64_t>::max() ? *previous + 1
                                                                                   : 0;
            if (previous && number != expected) lines.append("\n--");
            for (const auto& entry : entries) {
                if (!lines.empty()) lines.push_back('\n');
                lines.append(std::to_string(number)).push_back(entry.match ? ':' : '-');
                lines.append(entry.text);
            }
            previous = number;
        }
        out.push_back('\n');
        out.append(lines);
        if (!group.shortened.empty()) {
            out.append("\n(shortened lines: ");
            bool first = true;
            for (const auto number : group.shortened) {
                if (!first) out.append(", ");
                first = false;
                out.append(std::to_string(number));
            }
            out.push_back(')');
        }
    }
    return out;
}

// ", exit {}, {} bytes" or "exit {}, {} bytes" and the output block, or false.
bool git_output(std::string& out, const json& value) {
    const auto exit_code = signed_of(member(value, "exitCode"));
    const auto bytes = unsigned_of(member(value, "bytes"));
    const std::string* output = string_of(member(value, "stdout"));
    if (!exit_code || !bytes || output == nullptr) return false;
    out.append("exit ").append(std::to_string(*exit_code)).append(", ");
    out.append(std::to_string(*bytes)).append(" bytes");
    if (output->empty()) {
        out.append("\n(no output)");
    } else {
        out.push_back('\n');
        out.append(*output);
        end_body(out);
    }
    return true;
}

std::optional<std::string> render_git(const json& value) {
    std::string out = "workspace_git: ";
    if (!git_output(out, value)) return std::nullopt;
    return out;
}

std::optional<std::string> render_comparison(std::string_view tool, const json& value) {
    const std::string* operation = string_of(member(value, "operation"));
    const std::string* head = string_of(member(value, "headOid"));
    if (operation == nullptr || head == nullptr) return std::nullopt;
    std::string out(tool);
    out.append(" ").append(*operation).append(": base ");
    if (const std::string* base = string_of(member(value, "baseOid"))) {
        out.append("commit ").append(*base);
    } else {
        out.append("empty tree");
    }
    out.append(" -> head commit ").append(*head);
    if (const std::string* path = string_of(member(value, "path")))
        out.append(", path ").append(*path);
    out.append(", ");
    if (!git_output(out, value)) return std::nullopt;
    return out;
}

// "(adjusted arguments: …)" and "(note: …)" lines of the envelope.
void append_notes(std::string& out, const json& envelope) {
    std::vector<std::string> notes;
    if (const json* adjustments = member(envelope, "argumentAdjustments");
        adjustments != nullptr && adjustments->is_array()) {
        for (const auto& adjustment : *adjustments) {
            const json* parameter = member(adjustment, "parameter");
            const json* requested = member(adjustment, "requested");
            const json* applied = member(adjustment, "applied");
            if (string_of(parameter) != nullptr && is_true(member(adjustment, "ignored"))) {
                notes.push_back(*string_of(parameter) + " ignored");
            } else if (requested != nullptr && applied != nullptr) {
                notes.push_back((parameter == nullptr ? "null" : text_of(*parameter)) + " " +
                                compact(*requested) + " -> " + compact(*applied));
            }
        }
    }
    if (!notes.empty()) {
        out.append("\n(adjusted arguments: ");
        for (std::size_t i = 0; i < notes.size(); ++i) {
            if (i != 0) out.append("; ");
            out.append(notes[i]);
        }
        out.push_back(')');
    }
    const json* meta = member(envelope, "meta");
    if (const std::string* message =
            meta == nullptr ? nullptr : string_of(member(*meta, "message")))
        out.append("\n(note: ").append(*message).append(")");
}

}  // namespace

std::optional<std::string> compact_tool_result(ToolId tool, std::string_view content,
                                               bool omit_bodies) {
    switch (tool) {
        case tool_ids::kWorkspaceReadContext:
        case tool_ids::kWorkspaceRead:
        case tool_ids::kWorkspaceSearch:
        case tool_ids::kWorkspaceGit:
        case tool_ids::kGitComparisonOverview:
        case tool_ids::kGitComparisonDiff:
            break;
        default:
            return std::nullopt;
    }
    auto envelope = support::parse_json(content);
    if (!envelope || !is_true(member(*envelope, "ok"))) return std::nullopt;
    const json* value = member(*envelope, "value");
    if (value == nullptr) return std::nullopt;

    std::optional<std::string> rendered;
    switch (tool) {
        case tool_ids::kWorkspaceReadContext:
            rendered = render_read_context(*value, omit_bodies);
            break;
        case tool_ids::kWorkspaceRead:
            rendered = render_read(*value, omit_bodies);
            break;
        case tool_ids::kWorkspaceSearch:
            rendered = render_search(*value, omit_bodies);
            break;
        case tool_ids::kWorkspaceGit:
            rendered = render_git(*value);
            break;
        default:
            rendered = render_comparison(tool_catalog::tool_name(tool), *value);
            break;
    }
    if (!rendered) return std::nullopt;
    append_notes(*rendered, *envelope);
    return rendered;
}

}  // namespace kesto::core::model_view
