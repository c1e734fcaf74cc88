#include "kesto-core/run/evidence_contract.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "kesto-core/models/text_checks.h"
#include "kesto-support/utf8.h"

namespace kesto::core::runtime {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kReview[] = {
    "review",         "audit",
    "inspect",        "analyze",
    "analyse",        "explain",
    "summarize",      "summarise",
    "show",           "compare",
    "what changed",   "what has changed",
    "what's changed", "what\u2019s changed",
    "审查",           "评审",
    "检查",           "分析",
    "解释",           "说明",
    "总结",           "查看",
    "比较",           "有哪些改动",
    "有什么改动",     "发生了什么变化",
};

constexpr std::string_view kWorkingTree[] = {
    "current changes",
    "current change",
    "current diff",
    "working tree changes",
    "working-tree changes",
    "worktree changes",
    "worktree diff",
    "uncommitted changes",
    "uncommitted change",
    "unstaged changes",
    "staged changes",
    "changes against head",
    "changed against head",
    "diff against head",
    "diff from head",
    "changes since head",
    "当前改动",
    "当前修改",
    "当前变更",
    "工作区改动",
    "工作区修改",
    "工作区变更",
    "工作树改动",
    "未提交改动",
    "未提交修改",
    "未提交变更",
    "暂存改动",
    "相对 head 的改动",
    "相对head的改动",
    "对比 head 的改动",
    "对比head的改动",
};

constexpr std::string_view kChangeWords[] = {
    " change", "changes", " diff", "patch", "commit", " merge", "revision",
    "改动",    "修改",    "变更",  "差异",  "补丁",   "提交",   "合并",
};

constexpr std::string_view kHistory[] = {
    "yesterday",      "today's commit", "today\u2019s commit",
    "last commit",    "latest commit",  "previous commit",
    "this commit",    "last merge",     "latest merge",
    "previous merge", "merge commit",   "revision ",
    "tag ",           "branch ",        "this branch",
    "current branch", "release ",       "git history",
    "昨天",           "今天的提交",     "上一个提交",
    "最近提交",       "这个提交",       "该提交",
    "合并提交",       "上次合并",       "最近合并",
    "版本 ",          "标签 ",          "分支 ",
    "发布 ",          "git 历史",
};

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&phrases)[N]) {
    for (std::string_view phrase : phrases) {
        if (text.find(phrase) != std::string_view::npos) return true;
    }
    return false;
}

std::string lowercase(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool is_alphanumeric(char32_t c) {
    return u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c));
}

bool is_word_char(char32_t c) {
    return c == U'_' || is_alphanumeric(c);
}

bool is_clause_break(char32_t c) {
    switch (c) {
        case U'\n':
        case U'!':
        case U',':
        case U'.':
        case U';':
        case U'?':
        case 0xFF01:
        case 0xFF0C:
        case 0xFF1B:
        case 0xFF1F:
        case 0x3002:
            return true;
        default:
            return false;
    }
}

std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < text.size();) {
        const auto cp = support::decode_utf8_at(text, at);
        out.push_back(cp.value);
        at += cp.length;
    }
    return out;
}

// The code point before byte `at`, or none at the start.
std::optional<char32_t> code_point_before(std::string_view text, std::size_t at) {
    if (at == 0) return std::nullopt;
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return support::decode_utf8_at(text, start).value;
}

bool occurs_as_code_call(std::string_view clause, std::string_view word) {
    for (std::size_t at = clause.find(word); at != std::string_view::npos;
         at = clause.find(word, at + 1)) {
        const auto before = code_point_before(clause, at);
        if (before && is_word_char(*before)) continue;
        const std::size_t end = at + word.size();
        if (end < clause.size() && is_word_char(support::decode_utf8_at(clause, end).value)) {
            continue;
        }
        const std::string_view rest = support::trim_unicode_white_space(clause.substr(end));
        // Only leading white space is removed; trailing white space cannot precede "(".
        if (!rest.empty() && rest.front() == '(') return true;
    }
    return false;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t at = 0; at < text.size();) {
        const auto cp = support::decode_utf8_at(text, at);
        if (support::is_unicode_white_space(cp.value)) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
        at += cp.length;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

template <class Keep>
std::u32string trim_code_points(std::string_view word, Keep keep) {
    std::vector<char32_t> cps = decode(word);
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && !keep(cps[begin])) ++begin;
    while (end > begin && !keep(cps[end - 1])) --end;
    return std::u32string(cps.begin() + static_cast<std::ptrdiff_t>(begin),
                          cps.begin() + static_cast<std::ptrdiff_t>(end));
}

bool is_explicit_revision(const std::u32string& w) {
    const auto is_hex = [](char32_t c) {
        return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
    };
    if (w.size() >= 7 && std::all_of(w.begin(), w.end(), is_hex)) return true;
    std::u32string folded = w;
    for (auto& c : folded) {
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    }
    if (folded == U"head") return true;
    if (folded.size() >= 5 && (folded.starts_with(U"head~") || folded.starts_with(U"head^") ||
                               folded.starts_with(U"refs/"))) {
        return true;
    }
    return false;
}

bool names_commit_revision(std::string_view clause) {
    const auto words = split_words(clause);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (trim_code_points(words[i], is_alphanumeric) != U"commit") continue;
        const auto revision = trim_code_points(words[i + 1], [](char32_t c) {
            return std::u32string_view(U"\"'),:;]`}").find(c) == std::u32string_view::npos;
        });
        if (is_explicit_revision(revision)) return true;
    }
    return false;
}

std::vector<std::string> clauses_of(std::string_view query) {
    std::vector<std::string> clauses;
    std::size_t start = 0;
    const auto take = [&](std::size_t end) {
        const std::string_view piece =
            support::trim_unicode_white_space(query.substr(start, end - start));
        if (piece.empty()) return;
        std::string lowered = lowercase(piece);
        if (!run_policy::suppresses_review(lowered)) clauses.push_back(std::move(lowered));
    };
    for (std::size_t at = 0; at < query.size();) {
        const auto cp = support::decode_utf8_at(query, at);
        if (is_clause_break(cp.value)) {
            take(at);
            start = at + cp.length;
        }
        at += cp.length;
    }
    take(query.size());
    return clauses;
}

}  // namespace

std::string_view RunEvidenceContract::kind() const noexcept {
    return target == GitTarget::None ? "workspace" : "gitChange";
}

std::string_view git_target_name(GitTarget target) noexcept {
    switch (target) {
        case GitTarget::CurrentWorktree:
            return "currentWorktree";
        case GitTarget::LocalHistory:
            return "localHistory";
        case GitTarget::ContextBoundComparison:
            return "contextBoundComparison";
        case GitTarget::None:
            break;
    }
    return "none";
}

std::string_view evidence_contract_reason_name(EvidenceContractReason reason) noexcept {
    switch (reason) {
        case EvidenceContractReason::ScopeGitComparison:
            return "scopeGitComparison";
        case EvidenceContractReason::QueryCurrentChanges:
            return "queryCurrentChanges";
        case EvidenceContractReason::QueryLocalHistory:
            return "queryLocalHistory";
        case EvidenceContractReason::WorkspaceDefault:
            break;
    }
    return "workspaceDefault";
}

RunEvidenceContract git_target_for_query(std::string_view query, const protocol::RunScope& scope) {
    if (scope.find_git_comparison()) {
        return {GitTarget::ContextBoundComparison, EvidenceContractReason::ScopeGitComparison};
    }
    for (const std::string& clause : clauses_of(query)) {
        if (!contains_any(clause, kReview)) continue;
        if (contains_any(clause, kWorkingTree)) {
            return {GitTarget::CurrentWorktree, EvidenceContractReason::QueryCurrentChanges};
        }
        if (!contains_any(clause, kChangeWords) || occurs_as_code_call(clause, "commit") ||
            occurs_as_code_call(clause, "diff")) {
            continue;
        }
        if (contains_any(clause, kHistory) || names_commit_revision(clause)) {
            return {GitTarget::LocalHistory, EvidenceContractReason::QueryLocalHistory};
        }
    }
    return {};
}

}  // namespace kesto::core::runtime
