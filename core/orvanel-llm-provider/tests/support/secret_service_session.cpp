#include "orvanel-llm-provider/tests/support/secret_service_session.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>

#include "kesto-support/subprocess.h"
#include "orvanel-llm-provider/secret_service.h"

namespace orvanel::testing {

namespace {

using namespace std::chrono_literals;
namespace support = kesto::support;

std::unique_ptr<SecretServiceSession> g_session;

// Reads the child's standard output until it holds a whole line starting with `prefix`.
std::string read_line_starting(support::Subprocess& child, std::string_view prefix) {
    std::string seen;
    const auto deadline = support::Deadline::after(20s);
    while (true) {
        for (std::size_t start = 0; start < seen.size();) {
            const auto end = seen.find('\n', start);
            if (end == std::string::npos) break;
            const std::string_view line(seen.data() + start, end - start);
            if (line.starts_with(prefix)) return std::string(line);
            start = end + 1;
        }
        char buffer[512];
        auto got =
            child.read_stdout(std::span<char>(buffer), deadline, support::CancellationToken());
        if (!got || *got == 0) throw std::runtime_error("secret service did not start");
        seen.append(buffer, *got);
    }
}

}  // namespace

struct SecretServiceSession::State {
    std::filesystem::path home;
    std::string address;
    std::optional<support::Subprocess> bus;
    std::optional<support::Subprocess> keyring;
    std::optional<std::string> previous_address;
};

SecretServiceSession::SecretServiceSession() : state_(std::make_unique<State>()) {
    char pattern[] = "/tmp/kesto-keyring-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
    state_->home = pattern;

    // A bus without service activation: nothing but the keyring below may answer for the secrets.
    const auto config = state_->home / "session.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path="
                          << (state_->home / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                             "</busconfig>\n";
    support::SubprocessOptions bus;
    bus.program = "dbus-daemon";
    bus.arguments = {"--config-file=" + config.string(), "--nofork", "--print-address=1"};
    bus.stderr_mode = support::StdioMode::Null;
    bus.stdin_mode = support::StdioMode::Null;
    auto started = support::Subprocess::start(bus);
    if (!started) throw std::runtime_error(started.error().message);
    state_->bus.emplace(std::move(started).value());
    state_->address = read_line_starting(*state_->bus, "unix:");

    support::SubprocessOptions keyring;
    keyring.program = "gnome-keyring-daemon";
    keyring.arguments = {"--foreground", "--unlock", "--components=secrets"};
    keyring.environment = std::vector<std::pair<std::string, std::string>>{
        {"HOME", state_->home.string()},
        {"XDG_DATA_HOME", (state_->home / "data").string()},
        {"DBUS_SESSION_BUS_ADDRESS", state_->address},
        {"PATH", "/usr/bin:/bin"}};
    keyring.stdout_mode = support::StdioMode::Null;
    keyring.stderr_mode = support::StdioMode::Null;
    auto daemon = support::Subprocess::start(keyring);
    if (!daemon) throw std::runtime_error(daemon.error().message);
    state_->keyring.emplace(std::move(daemon).value());
    // The login keyring is made with this password and stays unlocked.
    if (!state_->keyring->write_stdin("kesto", support::Deadline::after(10s),
                                      support::CancellationToken())) {
        throw std::runtime_error("keyring did not take its password");
    }
    state_->keyring->close_stdin();

    if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        state_->previous_address = previous;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", state_->address.c_str(), 1);
    // Ready once the secrets component has registered on the bus.
    const auto deadline = support::Deadline::after(20s);
    while (!secret_service::find("kesto-test-probe")) {
        if (deadline.expired()) throw std::runtime_error("secret service does not answer");
        std::this_thread::yield();
    }
}

SecretServiceSession::~SecretServiceSession() {
    if (state_->previous_address) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", state_->previous_address->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    state_->keyring.reset();
    state_->bus.reset();
    std::error_code ignored;
    std::filesystem::remove_all(state_->home, ignored);
}

const std::string& SecretServiceSession::bus_address() const {
    return state_->address;
}

std::map<std::string, std::string> SecretServiceSession::environment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", state_->address}};
}

void SecretServiceEnvironment::SetUp() {
    g_session = std::make_unique<SecretServiceSession>();
}

void SecretServiceEnvironment::TearDown() {
    g_session.reset();
}

::testing::Environment* SecretServiceEnvironment::install() {
    static ::testing::Environment* const installed =
        ::testing::AddGlobalTestEnvironment(new SecretServiceEnvironment);
    return installed;
}

SecretServiceSession& SecretServiceEnvironment::session() {
    return *g_session;
}

}  // namespace orvanel::testing
