#pragma once

// A fake of the maker's gateway on 127.0.0.1 (plain HTTP, a free port) for tests: each path
// (without its query) answers from its own script, or from a handler the test installs, and
// every request is recorded with its method, target, headers and body.
//
//     FakeGateway gateway;
//     gateway.script("/v2/plugin/auth/state", {FakeGateway::envelope({{"state", "s"}, ...})});
//     ... OrvanelOAuthClient::create(gateway.endpoint(), ...) ...

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-models/tests/support/event_streams.h"
#include "kesto-support/deadline.h"

namespace orvanel::testing {

struct GatewayReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct ReceivedRequest {
    std::string method;
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    std::string path() const { return target.substr(0, target.find('?')); }
    // The header's value, or "" when it was not sent.
    std::string header(std::string_view name) const;
};

class FakeGateway {
  public:
    using Handler = std::function<GatewayReply(const ReceivedRequest&)>;

    FakeGateway();
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    // "http://127.0.0.1:<port>"
    std::string endpoint() const;

    // Replies served in order for `path`; the last one repeats. A path with no script answers 404.
    void script(const std::string& path, std::vector<GatewayReply> replies);
    // Computes each reply of `path` (replaces its script).
    void on(const std::string& path, Handler handler);

    std::vector<ReceivedRequest> received() const;
    std::size_t count(std::string_view path) const;
    bool wait_for(std::string_view path, std::size_t count,
                  kesto::support::Deadline deadline) const;

    // {"code": code, "data": data} (code left out when absent).
    static GatewayReply envelope(nlohmann::json data,
                                 std::optional<std::int64_t> code = std::nullopt, int status = 200);
    // An event stream body.
    static GatewayReply event_stream(std::string body);

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A sign-in token answer and an enabled account list, as the gateway gives them.
nlohmann::json token_answer(std::string_view access, std::string_view refresh,
                            std::int64_t expires_at_ms,
                            std::optional<std::int64_t> refresh_expires_at_ms = std::nullopt,
                            std::string_view domain = "sso.example.test");
nlohmann::json account_list(const std::vector<std::pair<std::string, std::string>>& uid_enterprise);

// A VClaude turn's event stream that answers `text` and ends the turn.
using kesto::models::testing::anthropic_text_answer;

}  // namespace orvanel::testing
