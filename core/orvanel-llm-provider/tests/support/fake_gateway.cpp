#include "orvanel-llm-provider/tests/support/fake_gateway.h"

#include <httplib.h>

#include <stdexcept>

#include "kesto-models/tests/support/event_streams.h"

namespace orvanel::testing {

struct FakeGateway::State {
    httplib::Server server;
    int port = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, std::vector<GatewayReply>, std::less<>> scripts;  // guarded by mutex
    std::map<std::string, std::size_t, std::less<>> served;
    std::map<std::string, Handler, std::less<>> handlers;
    std::vector<ReceivedRequest> received;

    void serve(const httplib::Request& request, httplib::Response& response) {
        ReceivedRequest seen;
        seen.method = request.method;
        seen.target = request.target;
        for (const auto& [name, value] : request.headers) {
            std::string lower = name;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            seen.headers.emplace(std::move(lower), value);
        }
        seen.body = request.body;
        const std::string path = seen.path();
        GatewayReply reply{404, "text/plain", "no script", {}};
        Handler handler;
        {
            std::lock_guard guard(mutex);
            received.push_back(seen);
            if (auto h = handlers.find(path); h != handlers.end()) {
                handler = h->second;
            } else if (auto s = scripts.find(path); s != scripts.end() && !s->second.empty()) {
                std::size_t& index = served[path];
                reply = s->second[std::min(index, s->second.size() - 1)];
                ++index;
            }
        }
        changed.notify_all();
        if (handler) reply = handler(seen);
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        response.set_content(reply.body, reply.content_type.c_str());
    }
};

std::string ReceivedRequest::header(std::string_view name) const {
    const auto found = headers.find(std::string(name));
    return found == headers.end() ? std::string() : found->second;
}

FakeGateway::FakeGateway() : state_(std::make_shared<State>()) {
    auto state = state_;
    // The server lives inside the state, so its handlers hold the state by plain pointer: a shared
    // one would keep the state alive through its own server.
    const auto serve = [raw = state.get()](const httplib::Request& request,
                                           httplib::Response& response) {
        raw->serve(request, response);
    };
    state_->server.Get(".*", serve);
    state_->server.Post(".*", serve);
    state_->port = state_->server.bind_to_any_port("127.0.0.1");
    if (state_->port <= 0) throw std::runtime_error("fake gateway cannot listen");
    thread_ = std::thread([state] { state->server.listen_after_bind(); });
    const auto ready = kesto::support::Deadline::after(std::chrono::seconds(10));
    while (!state_->server.is_running() && !ready.expired()) std::this_thread::yield();
}

FakeGateway::~FakeGateway() {
    state_->server.stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeGateway::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

void FakeGateway::script(const std::string& path, std::vector<GatewayReply> replies) {
    std::lock_guard guard(state_->mutex);
    state_->handlers.erase(path);
    state_->scripts[path] = std::move(replies);
    state_->served[path] = 0;
}

void FakeGateway::on(const std::string& path, Handler handler) {
    std::lock_guard guard(state_->mutex);
    state_->handlers[path] = std::move(handler);
}

std::vector<ReceivedRequest> FakeGateway::received() const {
    std::lock_guard guard(state_->mutex);
    return state_->received;
}

std::size_t FakeGateway::count(std::string_view path) const {
    std::lock_guard guard(state_->mutex);
    std::size_t n = 0;
    for (const auto& request : state_->received) n += request.path() == path ? 1 : 0;
    return n;
}

bool FakeGateway::wait_for(std::string_view path, std::size_t wanted,
                           kesto::support::Deadline deadline) const {
    std::unique_lock lock(state_->mutex);
    const auto reached = [&] {
        std::size_t n = 0;
        for (const auto& request : state_->received) n += request.path() == path ? 1 : 0;
        return n >= wanted;
    };
    while (!reached()) {
        if (deadline.expired()) return false;
        state_->changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
}

GatewayReply FakeGateway::envelope(nlohmann::json data, std::optional<std::int64_t> code,
                                   int status) {
    nlohmann::json body = {{"data", std::move(data)}};
    if (code) body["code"] = *code;
    return GatewayReply{status, "application/json", body.dump(), {}};
}

GatewayReply FakeGateway::event_stream(std::string body) {
    return GatewayReply{200, "text/event-stream", std::move(body), {}};
}

nlohmann::json token_answer(std::string_view access, std::string_view refresh,
                            std::int64_t expires_at_ms,
                            std::optional<std::int64_t> refresh_expires_at_ms,
                            std::string_view domain) {
    nlohmann::json token = {{"accessToken", access},
                            {"refreshToken", refresh},
                            {"expiresAt", expires_at_ms},
                            {"domain", domain}};
    if (refresh_expires_at_ms) token["refreshExpiresAt"] = *refresh_expires_at_ms;
    return token;
}

nlohmann::json account_list(const std::vector<std::pair<std::string, std::string>>& accounts) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [uid, enterprise] : accounts) {
        list.push_back({{"uid", uid}, {"enterpriseId", enterprise}, {"pluginEnabled", true}});
    }
    return {{"accounts", std::move(list)}};
}

}  // namespace orvanel::testing
