#include "Agent/ScopeDescriptor.h"

#include <array>

#include <QUuid>

namespace kesto {

namespace {

using nlohmann::json;
using support::unexpected;

template <class E, std::size_t N>
std::optional<E> fromRaw(std::string_view raw, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == raw) return static_cast<E>(i);
    }
    return std::nullopt;
}

constexpr std::array<std::string_view, 6> kScopeKinds{"none",      "selection", "file",
                                                      "directory", "workspace", "gitComparison"};
constexpr std::array<std::string_view, 3> kModes{"commit", "direct", "mergeBase"};
constexpr std::array<std::string_view, 3> kTreeKinds{"commit", "workingTree", "emptyTree"};

StoredFormError storedError(const std::string& key, const char* what) {
    return {"\"" + key + "\" " + what};
}

template <class E, std::size_t N>
Stored<E> requiredEnum(const json& object, const char* key,
                       const std::array<std::string_view, N>& names) {
    auto text = stored::text(object, key);
    if (!text) return unexpected(text.error());
    auto value = fromRaw<E>(*text, names);
    if (!value) return unexpected(storedError(key, "has an unknown value"));
    return *value;
}

json rangeWire(const SourceRange& range) {
    return {{"start", {{"line", range.start.line}, {"character", range.start.character}}},
            {"end", {{"line", range.end.line}, {"character", range.end.character}}}};
}

}  // namespace

std::string_view rawValue(ScopeKind kind) {
    return kScopeKinds[static_cast<std::size_t>(kind)];
}
std::string_view rawValue(GitComparisonMode mode) {
    return kModes[static_cast<std::size_t>(mode)];
}
std::string_view rawValue(GitTreeKind kind) {
    return kTreeKinds[static_cast<std::size_t>(kind)];
}
std::optional<ScopeKind> scopeKindFromRawValue(std::string_view raw) {
    return fromRaw<ScopeKind>(raw, kScopeKinds);
}
std::optional<GitComparisonMode> gitComparisonModeFromRawValue(std::string_view raw) {
    return fromRaw<GitComparisonMode>(raw, kModes);
}
std::optional<GitTreeKind> gitTreeKindFromRawValue(std::string_view raw) {
    return fromRaw<GitTreeKind>(raw, kTreeKinds);
}

json SourcePosition::stored() const {
    return {{"line", line}, {"character", character}};
}

Stored<SourcePosition> SourcePosition::fromStored(const json& value) {
    auto line = stored::integer(value, "line");
    if (!line) return unexpected(line.error());
    auto character = stored::integer(value, "character");
    if (!character) return unexpected(character.error());
    return SourcePosition{*line, *character};
}

json SourceRange::stored() const {
    return {{"start", start.stored()}, {"end", end.stored()}};
}

Stored<SourceRange> SourceRange::fromStored(const json& value) {
    auto start = stored::member(value, "start");
    if (!start) return unexpected(start.error());
    auto end = stored::member(value, "end");
    if (!end) return unexpected(end.error());
    auto s = SourcePosition::fromStored(**start);
    if (!s) return unexpected(s.error());
    auto e = SourcePosition::fromStored(**end);
    if (!e) return unexpected(e.error());
    return SourceRange{*s, *e};
}

std::optional<std::string> GitTreeDescriptor::shortRevision() const {
    if (!oid) return std::nullopt;
    return oid->substr(0, 8);
}

JSONValue GitTreeDescriptor::rpcValue() const {
    json tree = {{"kind", std::string(rawValue(kind))}, {"label", label}};
    if (oid) tree["oid"] = *oid;
    return JSONValue(std::move(tree));
}

std::optional<GitTreeDescriptor> GitTreeDescriptor::fromRPCValue(const json* value) {
    if (!value || !value->is_object()) return std::nullopt;
    const auto kind = value->find("kind");
    const auto label = value->find("label");
    if (kind == value->end() || !kind->is_string() || label == value->end() || !label->is_string())
        return std::nullopt;
    auto treeKind = gitTreeKindFromRawValue(kind->get_ref<const std::string&>());
    if (!treeKind) return std::nullopt;
    GitTreeDescriptor tree{*treeKind, label->get<std::string>(), std::nullopt};
    const auto oid = value->find("oid");
    if (oid != value->end() && oid->is_string()) tree.oid = oid->get<std::string>();
    return tree;
}

json GitTreeDescriptor::stored() const {
    return rpcValue().json();
}

Stored<GitTreeDescriptor> GitTreeDescriptor::fromStored(const json& value) {
    auto kind = requiredEnum<GitTreeKind>(value, "kind", kTreeKinds);
    if (!kind) return unexpected(kind.error());
    auto label = stored::text(value, "label");
    if (!label) return unexpected(label.error());
    auto oid = stored::optionalText(value, "oid");
    if (!oid) return unexpected(oid.error());
    return GitTreeDescriptor{*kind, *label, *oid};
}

std::string GitComparisonDescriptor::detail() const {
    auto suffix = [](const GitTreeDescriptor& tree) {
        const auto revision = tree.shortRevision();
        return revision ? " \u00B7 " + *revision : std::string();
    };
    return "Git comparison\nBase: " + base.label + suffix(base) + "\nHead: " + head.label +
           suffix(head);
}

JSONValue GitComparisonDescriptor::rpcValue() const {
    return JSONValue(json{{"mode", std::string(rawValue(mode))},
                          {"base", base.rpcValue().json()},
                          {"head", head.rpcValue().json()}});
}

std::optional<GitComparisonDescriptor> GitComparisonDescriptor::fromRPCValue(
    const std::optional<JSONValue>& value) {
    if (!value || !value->objectValue()) return std::nullopt;
    const auto* mode = value->member("mode");
    if (!mode || !mode->is_string()) return std::nullopt;
    auto comparisonMode = gitComparisonModeFromRawValue(mode->get_ref<const std::string&>());
    if (!comparisonMode) return std::nullopt;
    auto base = GitTreeDescriptor::fromRPCValue(value->member("base"));
    auto head = GitTreeDescriptor::fromRPCValue(value->member("head"));
    if (!base || !head) return std::nullopt;
    return GitComparisonDescriptor{*comparisonMode, *base, *head};
}

json GitComparisonDescriptor::stored() const {
    return {
        {"mode", std::string(rawValue(mode))}, {"base", base.stored()}, {"head", head.stored()}};
}

Stored<GitComparisonDescriptor> GitComparisonDescriptor::fromStored(const json& value) {
    auto mode = requiredEnum<GitComparisonMode>(value, "mode", kModes);
    if (!mode) return unexpected(mode.error());
    auto base = stored::member(value, "base");
    if (!base) return unexpected(base.error());
    auto head = stored::member(value, "head");
    if (!head) return unexpected(head.error());
    auto b = GitTreeDescriptor::fromStored(**base);
    if (!b) return unexpected(b.error());
    auto h = GitTreeDescriptor::fromStored(**head);
    if (!h) return unexpected(h.error());
    return GitComparisonDescriptor{*mode, *b, *h};
}

json scopeWireForm(ScopeKind kind, const std::string& workspaceID,
                   const std::optional<std::string>& path, const std::optional<SourceRange>& range,
                   const std::optional<JSONValue>& revision) {
    json wire = {{"type", std::string(rawValue(kind))}, {"workspaceId", workspaceID}};
    if (path) wire["path"] = *path;
    if (range) wire["range"] = rangeWire(*range);
    if (revision) wire["revision"] = revision->json();
    return wire;
}

JSONValue ScopeDescriptor::rpcValue() const {
    return JSONValue(scopeWireForm(kind, workspaceID, path, range, revision));
}

std::optional<GitComparisonDescriptor> ScopeDescriptor::gitComparison() const {
    if (kind != ScopeKind::gitComparison) return std::nullopt;
    return GitComparisonDescriptor::fromRPCValue(revision);
}

bool ScopeDescriptor::representsSameContext(const ScopeDescriptor& other) const {
    if (kind != other.kind || workspaceID != other.workspaceID || path != other.path) return false;
    if (kind == ScopeKind::selection) return range == other.range && revision == other.revision;
    if (kind == ScopeKind::gitComparison) return revision == other.revision;
    return true;
}

std::optional<std::string> shortPathOf(const std::optional<std::string>& path) {
    if (!path || path->empty()) return std::nullopt;
    std::optional<std::string> last;
    std::size_t start = 0;
    while (start <= path->size()) {
        const auto slash = path->find('/', start);
        const auto end = slash == std::string::npos ? path->size() : slash;
        if (end > start) last = path->substr(start, end - start);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return last;
}

std::optional<std::string> compactRangeLabelOf(const std::optional<SourceRange>& range) {
    if (!range) return std::nullopt;
    const auto first = "L" + std::to_string(range->start.line + 1);
    if (range->start.line == range->end.line) return first;
    return first + "\u2013L" + std::to_string(range->end.line + 1);
}

json ScopeDescriptor::stored() const {
    json object = {{"id", id}, {"kind", std::string(rawValue(kind))}, {"workspaceID", workspaceID}};
    if (path) object["path"] = *path;
    if (range) object["range"] = range->stored();
    if (revision) object["revision"] = revision->json();
    if (preview) object["preview"] = *preview;
    return object;
}

Stored<ScopeDescriptor> ScopeDescriptor::fromStored(const json& value) {
    ScopeDescriptor scope;
    auto id = stored::text(value, "id");
    if (!id) return unexpected(id.error());
    const QUuid uuid = QUuid::fromString(QString::fromStdString(*id));
    if (uuid.isNull()) return unexpected(storedError("id", "is not a UUID"));
    scope.id = uuid.toString(QUuid::WithoutBraces).toUpper().toStdString();
    auto kind = requiredEnum<ScopeKind>(value, "kind", kScopeKinds);
    if (!kind) return unexpected(kind.error());
    scope.kind = *kind;
    auto workspace = stored::text(value, "workspaceID");
    if (!workspace) return unexpected(workspace.error());
    scope.workspaceID = *workspace;
    auto path = stored::optionalText(value, "path");
    if (!path) return unexpected(path.error());
    scope.path = *path;
    if (const auto range = value.find("range"); range != value.end() && !range->is_null()) {
        auto read = SourceRange::fromStored(*range);
        if (!read) return unexpected(read.error());
        scope.range = *read;
    }
    if (const auto revision = value.find("revision");
        revision != value.end() && !revision->is_null()) {
        scope.revision = JSONValue(*revision);
    }
    auto preview = stored::optionalText(value, "preview");
    if (!preview) return unexpected(preview.error());
    scope.preview = *preview;
    return scope;
}

}  // namespace kesto
