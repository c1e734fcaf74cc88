#include "kesto-core/tools/live_progress.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "kesto-core/run/screening.h"
#include "kesto-support/ascii.h"
#include "kesto-support/utf8.h"

namespace kesto::core::live_progress {

namespace {

using contract::KAPLiveToolAction;
using contract::KAPLiveToolActivityGitCommand;
using contract::KAPLiveToolActivityResultUnit;
using contract::KAPLiveToolLineSpan;
using contract::KAPLiveToolTarget;
using nlohmann::json;

constexpr std::size_t kQueryLimit = 160;
constexpr std::size_t kSymbolLimit = 160;
constexpr std::size_t kSkillLimit = 80;
constexpr std::size_t kRevisionLimit = 64;
constexpr std::size_t kMaxPathCharacters = 1'024;
constexpr std::uint64_t kMaxCount32 = std::numeric_limits<std::uint32_t>::max();

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const std::string* string_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> non_negative(const json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

bool is_true(const json* value) {
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// White-space runs collapsed to one space, ends trimmed; over `limit` characters the text keeps
// limit - 1 of them and "…". Nothing when no text is left.
std::optional<std::string> normalized(std::string_view text, std::size_t limit) {
    std::string joined;
    std::size_t characters = 0;
    bool pending_space = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto point = support::decode_utf8_at(text, at);
        if (support::is_unicode_white_space(point.value)) {
            pending_space = !joined.empty();
        } else {
            if (pending_space) {
                joined.push_back(' ');
                ++characters;
                pending_space = false;
            }
            joined.append(text.substr(at, point.length));
            ++characters;
        }
        at += point.length;
    }
    if (joined.empty()) return std::nullopt;
    if (characters <= limit) return joined;
    std::size_t end = 0;
    for (std::size_t kept = 0; kept + 1 < limit; ++kept)
        end += support::decode_utf8_at(joined, end).length;
    joined.resize(end);
    joined.append("\xE2\x80\xA6");
    return joined;
}

// The span of startLine, line or lineHint (the first present) through endLine.
std::optional<KAPLiveToolLineSpan> line_span(const json& object) {
    if (!object.is_object()) return std::nullopt;
    const json* first = nullptr;
    for (const char* key : {"startLine", "line", "lineHint"}) {
        if ((first = member(object, key)) != nullptr) break;
    }
    const auto start = non_negative(first);
    if (!start || *start == 0) return std::nullopt;
    const std::uint64_t end =
        std::max(*start, non_negative(member(object, "endLine")).value_or(*start));
    if (*start - 1 > kMaxCount32 || end > kMaxCount32) return std::nullopt;
    return KAPLiveToolLineSpan{*start - 1, end};
}

bool acceptable_path(std::string_view path) {
    if (path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return support::count_code_points(path) <= kMaxPathCharacters;
}

bool is_worktree(std::string_view revision) {
    return support::equal_ignoring_ascii_case(revision, "worktree");
}

struct Targets {
    std::vector<KAPLiveToolTarget> list;
    std::uint64_t omitted = 0;

    void add(std::string_view path, std::optional<KAPLiveToolLineSpan> lines,
             const std::string* revision) {
        if (path == ".") path = "";
        if (!acceptable_path(path)) return;
        if (list.size() >= kMaxTargets) {
            omitted = std::min(omitted + 1, kMaxCount32);
            return;
        }
        KAPLiveToolTarget target;
        target.path = std::string(path);
        target.lines = lines;
        if (revision != nullptr && !is_worktree(*revision))
            target.revision = normalized(*revision, kRevisionLimit);
        list.push_back(std::move(target));
    }

    void store_in(ToolActivity& activity) {
        activity.targets = std::move(list);
        activity.omittedTargetCount =
            omitted == 0 ? std::nullopt : std::optional<std::uint64_t>(omitted);
    }
};

KAPLiveToolAction action_of(std::string_view name, const json& arguments) {
    static constexpr std::pair<std::string_view, KAPLiveToolAction> kActions[] = {
        {"workspace_read", KAPLiveToolAction::read},
        {"workspace_read_context", KAPLiveToolAction::readContext},
        {"workspace_search", KAPLiveToolAction::search},
        {"workspace_file_search", KAPLiveToolAction::findFiles},
        {"workspace_list", KAPLiveToolAction::list},
        {"workspace_outline", KAPLiveToolAction::outline},
        {"workspace_symbols", KAPLiveToolAction::symbols},
        {"workspace_call_hierarchy", KAPLiveToolAction::callHierarchy},
        {"workspace_stat", KAPLiveToolAction::stat},
        {"workspace_git", KAPLiveToolAction::git},
        {"workspace_git_comparison_overview", KAPLiveToolAction::gitComparisonOverview},
        {"workspace_git_comparison_diff", KAPLiveToolAction::gitComparisonDiff},
        {"load_skill", KAPLiveToolAction::loadSkill},
        {"update_plan", KAPLiveToolAction::plan},
        {"date", KAPLiveToolAction::date},
        {"workspace_replace_text", KAPLiveToolAction::edit},
        {"workspace_create_file", KAPLiveToolAction::create},
        {"workspace_delete_file", KAPLiveToolAction::delete_},
        {"delegate_investigation", KAPLiveToolAction::delegate},
    };
    if (name == "workspace_symbol_locations") {
        const std::string* kind = string_member(arguments, "kind");
        if (kind != nullptr && *kind == "references") return KAPLiveToolAction::references;
        if (kind != nullptr && *kind == "implementations")
            return KAPLiveToolAction::implementations;
        return KAPLiveToolAction::definition;
    }
    for (const auto& [tool, action] : kActions) {
        if (tool == name) return action;
    }
    return KAPLiveToolAction::other;
}

KAPLiveToolActivityGitCommand git_command(const json& arguments) {
    const json* list = member(arguments, "arguments");
    if (list == nullptr || !list->is_array() || list->empty() || !list->front().is_string())
        return KAPLiveToolActivityGitCommand::other;
    const auto& first = list->front().get_ref<const std::string&>();
    if (first == "log" || first == "reflog" || first == "shortlog")
        return KAPLiveToolActivityGitCommand::log;
    if (first == "show") return KAPLiveToolActivityGitCommand::show;
    if (first == "diff") return KAPLiveToolActivityGitCommand::diff;
    if (first == "blame") return KAPLiveToolActivityGitCommand::blame;
    if (first == "status") return KAPLiveToolActivityGitCommand::status;
    return KAPLiveToolActivityGitCommand::other;
}

void add_failures(ToolActivity& activity, std::uint64_t failures) {
    if (failures == 0) return;
    activity.failedCount = std::min(activity.failedCount.value_or(0) + failures, kMaxCount32);
}

// The first listed key holding an array, searched in `value` and then in its nested "value"s.
void count_results(ToolActivity& activity, const json& result) {
    static constexpr std::pair<std::string_view, KAPLiveToolActivityResultUnit> kUnits[] = {
        {"matches", KAPLiveToolActivityResultUnit::matches},
        {"locations", KAPLiveToolActivityResultUnit::locations},
        {"files", KAPLiveToolActivityResultUnit::files},
        {"entries", KAPLiveToolActivityResultUnit::entries},
        {"changes", KAPLiveToolActivityResultUnit::changes},
        {"incoming", KAPLiveToolActivityResultUnit::callers},
        {"outgoing", KAPLiveToolActivityResultUnit::callees},
        {"items", KAPLiveToolActivityResultUnit::entries},
    };
    for (const json* value = &result; value != nullptr; value = member(*value, "value")) {
        for (const auto& [key, unit] : kUnits) {
            const json* found = member(*value, key);
            if (found != nullptr && found->is_array()) {
                activity.resultCount = found->size();
                activity.resultUnit = unit;
                return;
            }
        }
    }
}

void read_results(ToolActivity& activity, const json& arguments, const json& result) {
    const json* argument_items = member(arguments, "items");
    const json* items = member(result, "items");
    Targets targets;
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    if (items != nullptr && items->is_array()) {
        for (std::size_t i = 0; i < items->size(); ++i) {
            const json& item = (*items)[i];
            const json* ok = member(item, "ok");
            if (ok != nullptr && ok->is_boolean() && !ok->get<bool>()) {
                ++failed;
                continue;
            }
            ++succeeded;
            if (is_true(member(item, "truncated"))) activity.truncated = true;
            const std::string* path = string_member(item, "path");
            if (path == nullptr) continue;
            const json* range = member(item, "range");
            const json* paired = argument_items != nullptr && argument_items->is_array() &&
                                         i < argument_items->size()
                                     ? &(*argument_items)[i]
                                     : nullptr;
            targets.add(*path, range == nullptr ? std::nullopt : line_span(*range),
                        paired == nullptr ? nullptr : string_member(*paired, "revision"));
        }
    }
    if (succeeded > 0) targets.store_in(activity);
    activity.resultCount = succeeded;
    activity.resultUnit = KAPLiveToolActivityResultUnit::files;
    add_failures(activity, failed);
}

}  // namespace

ToolActivity tool_activity(const models::AgentToolCall& call) {
    const json& arguments = call.arguments;
    ToolActivity activity;
    activity.action = action_of(call.name, arguments);
    Targets targets;
    if (call.name == "workspace_read") {
        if (const json* items = member(arguments, "items"); items != nullptr && items->is_array()) {
            for (const auto& item : *items) {
                if (const std::string* path = string_member(item, "path"))
                    targets.add(*path, line_span(item), string_member(item, "revision"));
            }
        }
    } else if (call.name == "delegate_investigation") {
        if (const json* paths = member(arguments, "startingPaths");
            paths != nullptr && paths->is_array()) {
            for (const auto& path : *paths) {
                if (path.is_string()) targets.add(path.get_ref<const std::string&>(), {}, nullptr);
            }
        }
    } else if (const std::string* path = string_member(arguments, "path")) {
        targets.add(*path, line_span(arguments), string_member(arguments, "revision"));
    }
    targets.store_in(activity);
    if (const std::string* query = string_member(arguments, "query"))
        activity.query = normalized(*query, kQueryLimit);
    if (const std::string* symbol = string_member(arguments, "symbol"))
        activity.symbol = normalized(*symbol, kSymbolLimit);
    if (call.name == "load_skill") {
        if (const std::string* id = string_member(arguments, "id"))
            activity.skill = normalized(*id, kSkillLimit);
    }
    if (call.name == "workspace_git") activity.gitCommand = git_command(arguments);
    return activity;
}

ToolActivity tool_activity_with_result(const models::AgentToolCall& call, const json& envelope) {
    ToolActivity activity = tool_activity(call);
    if (!is_true(member(envelope, "ok"))) return activity;
    const json* value = member(envelope, "value");
    const json& result = value != nullptr ? *value : envelope;
    const std::string_view name = call.name;

    if (name == "workspace_read") {
        read_results(activity, call.arguments, result);
    } else if (name == "workspace_replace_text" || name == "workspace_create_file" ||
               name == "workspace_delete_file") {
        if (const std::string* path = string_member(result, "path")) {
            Targets targets;
            targets.add(*path, std::nullopt, nullptr);
            targets.store_in(activity);
        }
        if (const auto count = non_negative(member(result, "replacementCount"))) {
            activity.resultCount = *count;
            activity.resultUnit = KAPLiveToolActivityResultUnit::replacements;
        }
    } else if (name == "workspace_outline") {
        if (const auto count = non_negative(member(result, "symbolCount"))) {
            activity.resultCount = *count;
            activity.resultUnit = KAPLiveToolActivityResultUnit::declarations;
        }
    } else {
        count_results(activity, result);
    }

    if (name != "workspace_read") {
        if (const json* items = member(result, "items"); items != nullptr && items->is_array()) {
            std::uint64_t failed = 0;
            for (const auto& item : *items) {
                const json* ok = member(item, "ok");
                if (ok != nullptr && ok->is_boolean() && !ok->get<bool>()) ++failed;
            }
            add_failures(activity, failed);
        }
    }
    if (is_true(member(result, "truncated")) || is_true(member(result, "fallbackUsed")))
        activity.truncated = true;
    return activity;
}

namespace {

struct FailureText {
    std::string english;
    std::string chinese;
};

FailureText git_rejection_text(const json& arguments) {
    const json* list = member(arguments, "arguments");
    if (list == nullptr || !list->is_array() || list->empty() || !list->front().is_string()) {
        return {"The Git query is outside the read-only Git allowlist.",
                "该 Git 查询不在只读 Git 允许范围内。"};
    }
    const auto kind = tools::git::subcommand_allowed(list->front().get_ref<const std::string&>());
    using Kind = tools::git::SubcommandClass::Kind;
    if (kind.kind == Kind::Option) {
        return {
            "Global Git options such as -C are not supported; queries always run at the "
            "project root.",
            "不支持 -C 等全局 Git 选项；查询始终在项目根目录运行。"};
    }
    if (kind.kind == Kind::Allowed) {
        const std::string name = kind.name.value_or("");
        return {"An option or path in git " + name + " is outside the read-only Git policy.",
                "git " + name + " 的某个选项或路径超出只读 Git 允许范围。"};
    }
    if (kind.name) {
        return {"git " + *kind.name +
                    " is not on the read-only Git allowlist; this is not a write block.",
                "git " + *kind.name + " 不在只读 Git 查询白名单内（并非拦截写入）。"};
    }
    return {"This Git subcommand is not on the read-only Git allowlist; this is not a write block.",
            "该 Git 子命令不在只读 Git 查询白名单内（并非拦截写入）。"};
}

FailureText failure_text(std::string_view tool, std::string_view code, const json& arguments,
                         const std::string* message) {
    struct Row {
        std::string_view code;
        const char* english;
        const char* chinese;
    };
    static constexpr Row kRows[] = {
        {"notFound", "The requested project item was not found.", "未找到请求的项目内容。"},
        {"gitObjectNotFound", "The requested project item was not found.",
         "未找到请求的项目内容。"},
        {"cancelled", "The tool call was cancelled.", "工具调用已取消。"},
        {"invalidPath", "The requested path was invalid.", "请求的路径无效。"},
        {"gitTimedOut", "The read-only Git query timed out.", "只读 Git 查询已超时。"},
        {"unavailable", "The project resource was unavailable.", "项目资源不可用。"},
        {"staleContext", "The editor snapshot changed during the request.",
         "请求期间编辑器快照已发生变化。"},
        {"staleOverlay", "The editor snapshot changed during the request.",
         "请求期间编辑器快照已发生变化。"},
        {"limitExceeded", "The request exceeded a bounded limit.", "请求超出有界限制。"},
        {"invalidSearch", "The search request was invalid.", "搜索请求无效。"},
        {"invalidContext", "The requested context is unavailable.", "请求的上下文不可用。"},
        {"invalidContextRange", "The requested context is unavailable.", "请求的上下文不可用。"},
        {"gitUnavailable", "The project is not a supported Git repository.",
         "项目不是受支持的 Git 仓库。"},
        {"invalidOverlay", "The editor snapshot was invalid.", "编辑器快照无效。"},
        {"invalidRevision", "The Git revision was not allowed.", "Git revision 不受允许。"},
        {"unsupportedTool", "The requested tool was unavailable.", "请求的工具不可用。"},
        {"semanticUnavailable", "Semantic navigation was unavailable.", "语义导航不可用。"},
        {"unsupportedContent", "The requested content cannot be read as text.",
         "请求的内容无法作为文本读取。"},
        {"invalidArguments", "The tool arguments were invalid.", "工具参数无效。"},
    };
    constexpr std::string_view kLineAndCharacter =
        "line and character must be provided together; use lineHint when only a line is known";
    if (code == "gitCommandRejected") {
        if (tool == "workspace_git") return git_rejection_text(arguments);
        return {"The Git query is outside the read-only Git allowlist.",
                "该 Git 查询不在只读 Git 允许范围内。"};
    }
    if (code == "invalidArguments" &&
        (tool == "workspace_symbol_locations" || tool == "workspace_call_hierarchy") &&
        message != nullptr && message->find(kLineAndCharacter) != std::string::npos) {
        return {std::string(kLineAndCharacter) + ".",
                "line 与 character 必须同时提供；只有行号时请使用 lineHint。"};
    }
    if (code == "unknownContextReference") {
        if (tool == "workspace_read_context") {
            return {
                "The reference ID was not recognized; use the exact bracketed ID, such as "
                "context_1.",
                "未识别该引用 ID；请使用方括号内的精确 ID，例如 context_1。"};
        }
        return {"The starting-context reference is unavailable.", "起始上下文引用不可用。"};
    }
    for (const Row& row : kRows) {
        if (row.code == code) return {row.english, row.chinese};
    }
    return {"The tool call failed.", "工具调用失败。"};
}

}  // namespace

std::optional<std::string> tool_failure_detail(std::string_view tool_name, const json& arguments,
                                               const json& envelope,
                                               protocol::ResponseLanguage language) {
    const json* error = member(envelope, "error");
    if (error == nullptr) return std::nullopt;
    const std::string* code_text = string_member(*error, "code");
    const std::string code = code_text != nullptr ? *code_text : "toolError";
    const FailureText text =
        failure_text(tool_name, code, arguments, string_member(*error, "message"));
    const bool chinese = language == protocol::ResponseLanguage::ZhHans;
    return (chinese ? "失败：" : "Failed: ") + code + " \xC2\xB7 " +
           (chinese ? text.chinese : text.english);
}

}  // namespace kesto::core::live_progress
