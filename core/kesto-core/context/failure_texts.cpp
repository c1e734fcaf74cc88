#include "kesto-core/context/failure_texts.h"

namespace kesto::core::util {
namespace {

using Kind = CoreError::Kind;
using OutputFailure = CoreError::OutputFailure;
using models::ModelErrorKind;

// A Model error that lost its payload is reported as a plain provider failure.
ModelErrorKind model_kind(const CoreError& error) {
    return error.model ? error.model->kind() : ModelErrorKind::http;
}

struct Texts {
    std::string_view en;
    std::string_view zh;
};

std::string_view pick(Texts texts, protocol::ResponseLanguage language) {
    return language == protocol::ResponseLanguage::ZhHans ? texts.zh : texts.en;
}

}  // namespace

std::string_view error_category(const CoreError& error) noexcept {
    switch (error.kind) {
        case Kind::WorkspaceNotFound:
        case Kind::Workspace:
            return "workspace";
        case Kind::SessionNotFound:
        case Kind::RunNotFound:
        case Kind::SessionHasActiveRun:
        case Kind::RunIdExists:
        case Kind::ScopeWorkspaceMismatch:
        case Kind::OverlayGenerationMismatch:
        case Kind::HostService:
            return "internal";
        case Kind::ScopeNotReadable:
        case Kind::InvalidImageInput:
            return "context";
        case Kind::RunCancelled:
            return "cancelled";
        case Kind::BudgetExhausted:
            return "budget";
        case Kind::NoProgress:
            return "provider";
        case Kind::FinalResultContract:
            return "invalidOutput";
        case Kind::Model:
            switch (model_kind(error)) {
                case ModelErrorKind::missingCredential:
                case ModelErrorKind::authentication:
                    return "authentication";
                case ModelErrorKind::rateLimited:
                    return "rateLimit";
                case ModelErrorKind::contextWindowExceeded:
                    return "context";
                default:
                    return "provider";
            }
        case Kind::SessionStore:
            return "sessionStore";
    }
    return "internal";
}

std::string_view terminal_failure_code(const CoreError& error) noexcept {
    switch (error.kind) {
        case Kind::WorkspaceNotFound:
        case Kind::Workspace:
            return "workspace";
        case Kind::SessionNotFound:
        case Kind::RunNotFound:
        case Kind::SessionHasActiveRun:
        case Kind::RunIdExists:
        case Kind::ScopeWorkspaceMismatch:
        case Kind::OverlayGenerationMismatch:
        case Kind::HostService:
            return "internal";
        case Kind::ScopeNotReadable:
            return "invalidScope";
        case Kind::InvalidImageInput:
            return "invalidImageInput";
        case Kind::RunCancelled:
            return "cancelled";
        case Kind::BudgetExhausted:
            return "budgetExhausted";
        case Kind::NoProgress:
            return "noProgress";
        case Kind::FinalResultContract:
            switch (error.output_failure) {
                case OutputFailure::Truncated:
                    return "outputTruncated";
                case OutputFailure::ContextTooLarge:
                    return "contextTooLarge";
                case OutputFailure::NoAnswerCandidate:
                    return "noAnswerCandidate";
                case OutputFailure::Invalid:
                    break;
            }
            return "invalidOutput";
        case Kind::Model:
            return models::model_error_code(model_kind(error));
        case Kind::SessionStore:
            return "sessionStore";
    }
    return "internal";
}

std::string_view safe_error_message(const CoreError& error,
                                    protocol::ResponseLanguage language) noexcept {
    switch (error.kind) {
        case Kind::WorkspaceNotFound:
        case Kind::Workspace:
            return pick({"The project could not be read within the authorized folder.",
                         "无法在已授权的文件夹内读取项目。"},
                        language);
        case Kind::SessionNotFound:
            return pick({"The requested chat is not open.", "请求的对话尚未打开。"}, language);
        case Kind::RunNotFound:
            return pick({"The requested run is not active.", "请求的运行当前未处于活动状态。"},
                        language);
        case Kind::SessionHasActiveRun:
            return pick({"This chat already has a running task.", "此对话已有一个正在进行的任务。"},
                        language);
        case Kind::RunIdExists:
            return pick({"The run identifier has already been used.", "此运行标识符已被使用。"},
                        language);
        case Kind::ScopeWorkspaceMismatch:
            return pick({"The requested scope is not valid for this project.",
                         "请求的范围不适用于此项目。"},
                        language);
        case Kind::OverlayGenerationMismatch:
            return pick({"The editor snapshot changed before the run started.",
                         "编辑器快照在运行开始前发生了变化。"},
                        language);
        case Kind::ScopeNotReadable:
            return pick(
                {"The selected code context changed or is no longer valid. Add it again, then "
                 "retry.",
                 "所选代码上下文已变更或失效。请重新添加后再试。"},
                language);
        case Kind::InvalidImageInput:
            return pick({"One or more attached images are invalid or no longer available.",
                         "一个或多个附加图片无效或已不可用。"},
                        language);
        case Kind::RunCancelled:
            return pick({"The run was cancelled.", "运行已取消。"}, language);
        case Kind::BudgetExhausted:
            return pick({"The run reached its configured budget.", "运行已达到配置的预算上限。"},
                        language);
        case Kind::NoProgress:
            return pick({"The model could not finish after repeated tool results stopped adding "
                         "information.",
                         "工具结果反复未提供新信息，模型无法完成回答。"},
                        language);
        case Kind::FinalResultContract:
            if (error.output_failure == OutputFailure::ContextTooLarge) {
                return pick({"The conversation context could not be compacted to fit the model "
                             "context window.",
                             "对话上下文无法压缩到模型的上下文窗口内。"},
                            language);
            }
            return pick(
                {"The model returned no usable final answer.", "模型未返回可用的最终回答。"},
                language);
        case Kind::Model:
            switch (model_kind(error)) {
                case ModelErrorKind::missingCredential:
                case ModelErrorKind::authentication:
                    return pick({"The model credential is unavailable or was rejected.",
                                 "模型凭据不可用或已被拒绝。"},
                                language);
                case ModelErrorKind::rateLimited:
                    return pick({"The model provider is rate limiting requests.",
                                 "模型提供方正在限制请求频率。"},
                                language);
                case ModelErrorKind::contextWindowExceeded:
                    return pick({"The model context limit was exceeded after automatic recovery.",
                                 "自动补救后仍超过模型上下文限制。"},
                                language);
                case ModelErrorKind::requestTimeout:
                    return pick(
                        {"A single model request exceeded its timeout. You can increase Request "
                         "timeout in Agent settings before continuing the task.",
                         "单次模型请求超时。可在 Agent "
                         "设置中调高\u201c单次请求超时\u201d后继续任务。"},
                        language);
                case ModelErrorKind::streamIdleTimeout:
                    return pick(
                        {"The model provider stream stopped sending data before its inactivity "
                         "timeout.",
                         "模型提供方的数据流在配置的空闲超时内未继续传输数据。"},
                        language);
                default:
                    return pick({"The model provider request failed.", "模型提供方请求失败。"},
                                language);
            }
        case Kind::SessionStore:
            return pick({"The conversation could not be saved.", "无法保存此对话。"}, language);
        case Kind::HostService:
            return pick({"A required host service was unavailable.", "所需的宿主服务不可用。"},
                        language);
    }
    return pick({"A required host service was unavailable.", "所需的宿主服务不可用。"}, language);
}

nlohmann::json status(std::string status, std::string summary) {
    nlohmann::json value = nlohmann::json::object();
    value["status"] = std::move(status);
    value["summary"] = std::move(summary);
    return value;
}

}  // namespace kesto::core::util
