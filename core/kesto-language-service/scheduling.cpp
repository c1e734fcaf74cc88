#include "kesto-language-service/scheduling.h"

namespace kesto::lsp {

RequestPermit& RequestPermit::operator=(RequestPermit&& other) noexcept {
    if (this != &other) {
        release();
        scheduler_ = std::move(other.scheduler_);
        class_ = other.class_;
    }
    return *this;
}

void RequestPermit::release() noexcept {
    if (auto scheduler = std::exchange(scheduler_, nullptr)) scheduler->release(class_);
}

bool RequestScheduler::admissible(RequestClass request_class) const {
    if (counts_.in_flight >= kAdmissionLimit) return false;
    switch (request_class) {
        case RequestClass::Editor:
            return true;
        case RequestClass::Navigation:
            return counts_.waiting[0] == 0;
        case RequestClass::Reading:
            return counts_.waiting[0] == 0 && counts_.waiting[1] == 0 &&
                   counts_.reading_in_flight == 0;
    }
    return false;
}

void RequestScheduler::wake_all() {
    // Taken and dropped so that a waiter between its check and its wait cannot miss this.
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
}

support::Expected<RequestPermit, LanguageServiceError> RequestScheduler::acquire(
    RequestClass request_class, support::Deadline request_deadline,
    const support::CancellationToken& caller, const support::CancellationToken& session) {
    const auto index = static_cast<std::size_t>(request_class);
    auto on_caller = caller.on_cancel([this] { wake_all(); });
    auto on_session = session.on_cancel([this] { wake_all(); });
    std::unique_lock lock(mutex_);
    ++counts_.waiting[index];
    std::optional<LanguageServiceError> failure;
    for (;;) {
        if (caller.is_cancelled()) {
            failure = LanguageServiceError::cancelled();
        } else if (session.is_cancelled()) {
            failure = LanguageServiceError::process_failed("language server stopped");
        } else if (request_deadline.expired()) {
            failure = LanguageServiceError::timed_out();
        } else if (admissible(request_class)) {
            --counts_.waiting[index];
            ++counts_.in_flight;
            if (request_class == RequestClass::Reading) ++counts_.reading_in_flight;
            lock.unlock();
            wake_.notify_all();
            return RequestPermit(shared_from_this(), request_class);
        }
        if (failure) break;
        if (request_deadline.is_never()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, request_deadline.time_point());
        }
    }
    // Withdrawn: a lower class this one held back may go now.
    --counts_.waiting[index];
    lock.unlock();
    wake_.notify_all();
    return support::unexpected(std::move(*failure));
}

void RequestScheduler::release(RequestClass request_class) noexcept {
    {
        std::lock_guard lock(mutex_);
        --counts_.in_flight;
        if (request_class == RequestClass::Reading) --counts_.reading_in_flight;
    }
    wake_.notify_all();
}

SchedulerCounts RequestScheduler::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

void RequestTasks::start(std::string name, std::function<void()> body) {
    auto handle = support::spawn(
        std::move(name), [body = std::move(body)](const support::CancellationToken&) { body(); });
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](const support::TaskHandle& task) { return task.is_finished(); });
    tasks_.push_back(std::move(handle));
}

void RequestTasks::join() {
    std::vector<support::TaskHandle> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) task.join();
}

LanguageServiceError to_service_error(const RequestFailure& failure, std::string_view method) {
    if (const auto* own = std::get_if<LanguageServiceError>(&failure)) return *own;
    return map_lsp_error(std::get<ClientError>(failure), method);
}

}  // namespace kesto::lsp
