#include "kesto-language-service/health.h"

#include <random>
#include <vector>

#include "kesto-support/ascii.h"

namespace kesto::lsp {

std::string_view server_state_name(ServerState state) {
    switch (state) {
        case ServerState::Missing:
            return "missing";
        case ServerState::Available:
            return "available";
        case ServerState::Starting:
            return "starting";
        case ServerState::Connected:
            return "connected";
        case ServerState::Ready:
            return "ready";
        case ServerState::Degraded:
            return "degraded";
        case ServerState::Failed:
            return "failed";
        case ServerState::Disabled:
            return "disabled";
    }
    return "failed";
}

ServerHealth HealthChannel::current() const {
    std::lock_guard lock(mutex_);
    return value_;
}

std::uint64_t HealthChannel::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

void HealthChannel::publish(ServerHealth health) {
    {
        std::lock_guard lock(mutex_);
        value_ = health;
        ++version_;
    }
    changed_.notify_all();
}

void HealthChannel::wait_change(std::uint64_t seen, const support::CancellationToken& a,
                                const support::CancellationToken& b) const {
    wait(seen, std::nullopt, a, b);
}

void HealthChannel::wait_change_until(std::uint64_t seen,
                                      std::chrono::steady_clock::time_point until,
                                      const support::CancellationToken& a,
                                      const support::CancellationToken& b) const {
    wait(seen, until, a, b);
}

void HealthChannel::wait(std::uint64_t seen,
                         std::optional<std::chrono::steady_clock::time_point> until,
                         const support::CancellationToken& a,
                         const support::CancellationToken& b) const {
    const auto wake = [this] {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    };
    auto on_a = a.on_cancel(wake);
    auto on_b = b.on_cancel(wake);
    std::unique_lock lock(mutex_);
    const auto done = [&] { return version_ != seen || a.is_cancelled() || b.is_cancelled(); };
    if (until) {
        changed_.wait_until(lock, *until, done);
    } else {
        changed_.wait(lock, done);
    }
}

support::Expected<void, LanguageServiceError> wait_until_quiescent(
    const HealthChannel& health, bool health_switch, const support::CancellationToken& request,
    const support::CancellationToken& session) {
    if (!health_switch) return {};
    thread_local std::minstd_rand random{std::random_device{}()};
    for (;;) {
        const std::uint64_t seen = health.version();
        if (health.current().quiescent) return {};
        health.wait_change(seen, request, session);
        // The three ready things are looked at from a random one on, so none is favoured.
        const int start = static_cast<int>(random() % 3);
        for (int i = 0; i < 3; ++i) {
            switch ((start + i) % 3) {
                case 0:
                    if (health.version() != seen) i = 3;
                    break;
                case 1:
                    if (request.is_cancelled()) {
                        return support::unexpected(LanguageServiceError::cancelled());
                    }
                    break;
                default:
                    if (session.is_cancelled()) {
                        return support::unexpected(
                            LanguageServiceError::process_failed("language server stopped"));
                    }
                    break;
            }
        }
    }
}

namespace health {

namespace {

// The first `count` characters of UTF-8 text, ASCII letters lowered.
std::string lowered_prefix(std::string_view text, std::size_t count) {
    std::string out;
    std::size_t characters = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) {
            if (characters == count) break;
            ++characters;
        }
        out.push_back(support::lower_ascii(c));
    }
    return out;
}

}  // namespace

std::optional<std::string_view> project_failure_reason(std::string_view text) {
    const std::string t = lowered_prefix(text, 8192);
    const auto has = [&](std::string_view phrase) { return t.find(phrase) != std::string::npos; };
    if (has("unexpected argument") || has("unrecognized option") ||
        (has("outdated toolchain version") && has("rust-analyzer") && has("supports"))) {
        return "Rust language server and Cargo are incompatible";
    }
    if (has("offline") && (has("download") || has("no matching package"))) {
        return "Rust dependency cache incomplete";
    }
    if (has("sysroot") && (has("fail") || has("missing"))) {
        return "Rust standard library unavailable";
    }
    if ((has("cargo metadata") || has("workspace")) && (has("fail") || has("error"))) {
        return "Rust project metadata failed";
    }
    return std::nullopt;
}

}  // namespace health

}  // namespace kesto::lsp
