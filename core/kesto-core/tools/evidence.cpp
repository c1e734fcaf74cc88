#include "kesto-core/tools/evidence.h"

#include <algorithm>
#include <limits>

#include "kesto-support/ascii.h"
#include "kesto-support/utf8.h"

namespace kesto::core {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

void add_totals(EffectTotals& into, const EffectTotals& from) {
    into.text_bytes = saturating_add(into.text_bytes, from.text_bytes);
    into.scanned_bytes = saturating_add(into.scanned_bytes, from.scanned_bytes);
    into.file_searches = saturating_add(into.file_searches, from.file_searches);
    into.read_calls = saturating_add(into.read_calls, from.read_calls);
    into.mutations = saturating_add(into.mutations, from.mutations);
    into.generated_bytes = saturating_add(into.generated_bytes, from.generated_bytes);
}

bool is_content_revision(std::string_view revision) {
    constexpr std::string_view prefix = "sha256:";
    if (revision.size() != prefix.size() + 64 || revision.substr(0, prefix.size()) != prefix) {
        return false;
    }
    return std::all_of(revision.begin() + prefix.size(), revision.end(),
                       support::is_lower_hex_digit);
}

// Start offsets of the lines of `text` (split at "\n").
std::vector<std::size_t> line_starts(std::string_view text) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') starts.push_back(i + 1);
    }
    return starts;
}

std::optional<std::size_t> offset_in(std::string_view text, const std::vector<std::size_t>& starts,
                                     std::uint64_t line, std::uint32_t character) {
    if (line >= starts.size()) return std::nullopt;
    const std::size_t begin = starts[line];
    const std::size_t end = line + 1 < starts.size() ? starts[line + 1] - 1 : text.size();
    std::size_t at = begin;
    std::uint64_t units = 0;
    while (true) {
        if (units == character) return at;
        if (at >= end || units > character) return std::nullopt;
        const auto point = support::decode_utf8_at(text, at);
        units += point.value > 0xFFFF ? 2 : 1;
        at += point.length;
        if (units > character) return std::nullopt;  // inside a two-unit character
    }
}

}  // namespace

bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) {
            return a.get<double>() == b.get<double>();
        }
        if (a.is_number_unsigned() && b.is_number_unsigned()) {
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        }
        if (a.is_number_unsigned() != b.is_number_unsigned()) {
            const auto& u = a.is_number_unsigned() ? a : b;
            const auto& s = a.is_number_unsigned() ? b : a;
            const auto sv = s.get<std::int64_t>();
            return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_values_equal(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !json_values_equal(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

bool ContextItem::covers(std::string_view candidate) const {
    switch (kind) {
        case ContextItemKind::Selection:
        case ContextItemKind::File:
            return path && *path == candidate;
        case ContextItemKind::Directory: {
            if (!path || path->empty() || *path == candidate) return true;
            return candidate.size() > path->size() && candidate.substr(0, path->size()) == *path &&
                   candidate[path->size()] == '/';
        }
        case ContextItemKind::Workspace:
            return true;
    }
    return false;
}

std::string_view read_source_text(ReadSourceKind source) noexcept {
    switch (source) {
        case ReadSourceKind::BufferOverlay:
            return "bufferOverlay";
        case ReadSourceKind::Disk:
            return "disk";
        case ReadSourceKind::GitTree:
            return "gitTree";
    }
    return "disk";
}

void ToolContextEffects::record_document(DocumentRead document, bool complete, bool pinned,
                                         std::optional<std::uint64_t> ordinal) {
    effects.emplace_back(DocumentEffect{std::move(document), complete, pinned, ordinal});
}

void ToolContextEffects::record_scope_touch(std::string path, bool complete) {
    effects.emplace_back(ScopeTouchedEffect{std::move(path), complete});
}

void ToolContextEffects::record_mutation(std::string path, std::uint64_t generated_bytes) {
    totals.generated_bytes = saturating_add(totals.generated_bytes, generated_bytes);
    totals.mutations = saturating_add(totals.mutations, 1);
    changed_paths.push_back(path);
    effects.emplace_back(PathMutatedEffect{std::move(path)});
}

bool ToolContextEffects::empty() const noexcept {
    return changed_paths.empty() && effects.empty() && totals.text_bytes == 0 &&
           totals.scanned_bytes == 0 && totals.file_searches == 0 && totals.read_calls == 0 &&
           totals.mutations == 0 && totals.generated_bytes == 0;
}

bool ToolContextSnapshot::path_revision_matches(std::string_view path,
                                                const nlohmann::json& revision) const {
    for (const auto& item : items) {
        if (item.revision && item.covers(path) && !json_values_equal(*item.revision, revision)) {
            return false;
        }
    }
    return true;
}

bool ToolContextSnapshot::mutation_budget_allows(std::string_view path, std::uint64_t bytes) const {
    if (mutation_count >= kMaxRunMutations) return false;
    if (!changed_paths.contains(std::string(path)) && changed_paths.size() >= kMaxRunMutatedPaths) {
        return false;
    }
    if (bytes > kMax - generated_bytes) return false;
    return generated_bytes + bytes <= kMaxRunGeneratedBytes;
}

CollectedContext::CollectedContext(std::vector<ContextItem> items) : items_(std::move(items)) {}

void CollectedContext::apply_tool_effects(std::string_view workspace_id,
                                          const ToolContextEffects& effects) {
    outcomes_applied_ = saturating_add(outcomes_applied_, 1);
    add_totals(totals_, effects.totals);
    for (const auto& path : effects.changed_paths) changed_paths_.insert(path);
    for (const auto& effect : effects.effects) {
        if (const auto* touched = std::get_if<PathTouchedEffect>(&effect)) {
            touched_.insert(touched->item_id);
            if (touched->complete) {
                for (auto& item : items_) {
                    if (item.id == touched->item_id) item.read = true;
                }
            }
        } else if (const auto* scope = std::get_if<ScopeTouchedEffect>(&effect)) {
            for (auto& item : items_) {
                if (!item.covers(scope->path)) continue;
                touched_.insert(item.id);
                if (item.kind == ContextItemKind::File && scope->complete) item.read = true;
            }
        } else if (const auto* document = std::get_if<DocumentEffect>(&effect)) {
            record_document(workspace_id, document->document, document->complete, document->pinned,
                            document->ordinal);
        } else if (const auto* mutated = std::get_if<PathMutatedEffect>(&effect)) {
            std::erase_if(documents_, [&](const DocumentRecord& record) {
                return record.workspace == workspace_id && record.path == mutated->path;
            });
            std::size_t kept = 0;
            for (std::size_t i = 0; i < spans_.size(); ++i) {
                if (spans_[i].path == mutated->path) continue;
                if (kept != i) {
                    spans_[kept] = std::move(spans_[i]);
                    entries_[kept] = entries_[i];
                }
                ++kept;
            }
            spans_.resize(kept);
            entries_.resize(kept);
        }
    }
}

void CollectedContext::record_document(std::string_view workspace_id, const DocumentRead& document,
                                       bool complete, bool pinned,
                                       std::optional<std::uint64_t> ordinal) {
    document_sequence_ = saturating_add(document_sequence_, 1);
    bytes_read_ = saturating_add(bytes_read_, document.text.size());
    const auto existing = std::find_if(documents_.begin(), documents_.end(), [&](const auto& r) {
        return r.workspace == workspace_id && r.path == document.path &&
               r.range == document.range && r.source == document.source &&
               r.revision_kind == document.revision_kind &&
               json_values_equal(r.revision_value, document.revision_value);
    });
    if (existing != documents_.end()) {
        if (complete) existing->complete = true;
        repeated_reads_ = saturating_add(repeated_reads_, 1);
    } else {
        documents_.push_back(DocumentRecord{std::string(workspace_id), document.path,
                                            document.revision_kind, document.revision_value,
                                            document.range, complete, document.source});
        distinct_documents_ = saturating_add(distinct_documents_, 1);
    }
    for (std::size_t i = 0; i < spans_.size(); ++i) {
        if (spans_[i].path != document.path || !(spans_[i].range == document.range)) continue;
        spans_[i].path = document.path;
        spans_[i].text = document.text;
        auto& entry = entries_[i];
        if (pinned) entry.pinned = true;
        if (!entry.ordinal) entry.ordinal = ordinal;
        entry.sequence = document_sequence_;
        return;
    }
    spans_.push_back(ReadSpan{document.path, document.text, document.range});
    entries_.push_back(ReadSpanEntry{ordinal, document_sequence_, pinned});
}

ToolContextSnapshot CollectedContext::snapshot() const {
    ToolContextSnapshot out;
    out.items = items_;
    out.documents = documents_;
    out.changed_paths = changed_paths_;
    out.mutation_count = totals_.mutations;
    out.generated_bytes = totals_.generated_bytes;
    return out;
}

std::pair<std::vector<ReadSpan>, std::size_t> CollectedContext::select_read_spans() const {
    constexpr std::size_t kShown = 8;
    std::vector<std::size_t> pinned;
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        (entries_[i].pinned ? pinned : others).push_back(i);
    }
    std::stable_sort(pinned.begin(), pinned.end(), [&](std::size_t a, std::size_t b) {
        const auto& x = entries_[a];
        const auto& y = entries_[b];
        if (x.ordinal.has_value() != y.ordinal.has_value()) return x.ordinal.has_value();
        if (x.ordinal && *x.ordinal != *y.ordinal) return *x.ordinal < *y.ordinal;
        return x.sequence > y.sequence;
    });
    std::stable_sort(others.begin(), others.end(), [&](std::size_t a, std::size_t b) {
        return entries_[a].sequence > entries_[b].sequence;
    });
    std::vector<ReadSpan> chosen;
    for (const auto i : pinned) chosen.push_back(spans_[i]);
    for (const auto i : others) {
        if (chosen.size() >= kShown) break;
        chosen.push_back(spans_[i]);
    }
    return {std::move(chosen), spans_.size() - chosen.size()};
}

namespace evidence {

std::optional<std::size_t> position_offset(std::string_view text, std::uint32_t first_line,
                                           std::uint32_t line, std::uint32_t character) {
    if (line < first_line) return std::nullopt;
    return offset_in(text, line_starts(text), line - first_line, character);
}

std::optional<DiskReadCoverage> disk_read_coverage(const ToolContextSnapshot& snapshot,
                                                   std::string_view workspace_id,
                                                   std::string_view path, std::string_view revision,
                                                   std::string_view text) {
    if (!is_content_revision(revision)) return std::nullopt;
    const auto starts = line_starts(text);
    DiskReadCoverage coverage;
    for (const auto& record : snapshot.documents) {
        if (record.workspace != workspace_id || record.path != path ||
            record.source != ReadSourceKind::Disk || record.revision_kind != "contentHash" ||
            !record.revision_value.is_string() ||
            record.revision_value.get_ref<const std::string&>() != revision) {
            continue;
        }
        const auto start =
            offset_in(text, starts, record.range.start_line, record.range.start_character);
        const auto end = offset_in(text, starts, record.range.end_line, record.range.end_character);
        if (!start || !end || *end < *start) return std::nullopt;
        if (record.complete) {
            if (*start != 0 || *end != text.size()) return std::nullopt;
            coverage.whole_file = true;
        }
        coverage.spans.push_back({*start, *end});
    }
    std::sort(coverage.spans.begin(), coverage.spans.end(),
              [](const ByteSpan& a, const ByteSpan& b) {
                  return a.start != b.start ? a.start < b.start : a.end < b.end;
              });
    std::vector<ByteSpan> merged;
    for (const auto& span : coverage.spans) {
        if (!merged.empty() && span.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, span.end);
        } else {
            merged.push_back(span);
        }
    }
    coverage.spans = std::move(merged);
    return coverage;
}

std::optional<DocumentRead> narrow_document(const DocumentRead& document, const TextRange& range) {
    const auto first = document.range.start_line;
    const auto start =
        position_offset(document.text, first, range.start_line, range.start_character);
    const auto end = position_offset(document.text, first, range.end_line, range.end_character);
    if (!start || !end || *end < *start) return std::nullopt;
    DocumentRead out = document;
    out.text = document.text.substr(*start, *end - *start);
    out.range = range;
    out.truncated = false;
    return out;
}

}  // namespace evidence

}  // namespace kesto::core

namespace kesto::core::read_observation {

namespace {

using nlohmann::json;

bool safe_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto part =
            path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

bool non_negative_integer(const json& value) {
    return value.is_number_unsigned() ||
           (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool successful_object(const json& envelope) {
    if (!envelope.is_object()) return false;
    const auto* ok = member(envelope, "ok");
    const auto* value = member(envelope, "value");
    return ok != nullptr && *ok == true && value != nullptr && value->is_object();
}

}  // namespace

std::optional<ReadLocation> read_location(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto* path = member(value, "path");
    const auto* range = member(value, "range");
    const auto* revision = member(value, "revision");
    if (path == nullptr || !path->is_string() ||
        !safe_relative_path(path->get_ref<const std::string&>())) {
        return std::nullopt;
    }
    if (range == nullptr || !range->is_object()) return std::nullopt;
    const auto* start = member(*range, "startLine");
    const auto* end = member(*range, "endLine");
    if (start == nullptr || end == nullptr || !non_negative_integer(*start) ||
        !non_negative_integer(*end) || start->get<std::uint64_t>() < 1 ||
        end->get<std::uint64_t>() < start->get<std::uint64_t>()) {
        return std::nullopt;
    }
    if (revision == nullptr || !revision->is_object()) return std::nullopt;
    const auto* kind = member(*revision, "kind");
    const auto* revision_value = member(*revision, "value");
    if (kind == nullptr || !kind->is_string() || revision_value == nullptr ||
        !(revision_value->is_string() || non_negative_integer(*revision_value))) {
        return std::nullopt;
    }
    ReadLocation location;
    location.path = path->get_ref<const std::string&>();
    location.range = range;
    location.revision = revision;
    return location;
}

std::vector<ReadLocation> successful_reads(std::string_view tool, const json& envelope) {
    std::vector<ReadLocation> reads;
    if (!successful_object(envelope)) return reads;
    const json& value = envelope.at("value");
    if (tool == "workspace_read") {
        const auto* items = member(value, "items");
        if (items == nullptr || !items->is_array()) return reads;
        for (const auto& item : *items) {
            auto location = read_location(item);
            if (!location) continue;
            const auto* content = member(item, "content");
            if (content != nullptr && content->is_string()) {
                location->content = content->get_ref<const std::string&>();
            }
            reads.push_back(*location);
        }
    } else if (tool == "workspace_read_context") {
        auto location = read_location(value);
        const auto* content = member(value, "content");
        if (location && content != nullptr && content->is_string()) {
            location->content = content->get_ref<const std::string&>();
            reads.push_back(*location);
        }
    }
    return reads;
}

std::vector<ReadLocation> delegated_read_locations(std::string_view tool, const json& envelope) {
    std::vector<ReadLocation> reads;
    if (tool != "delegate_investigation" || !successful_object(envelope)) return reads;
    const auto* locations = member(envelope.at("value"), "readLocations");
    if (locations == nullptr || !locations->is_array()) return reads;
    for (const auto& element : *locations) {
        if (auto location = read_location(element)) reads.push_back(*location);
    }
    return reads;
}

}  // namespace kesto::core::read_observation
