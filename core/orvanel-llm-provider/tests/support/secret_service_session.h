#pragma once

// A private Secret Service for tests: a session bus (dbus-daemon) and an unlocked keyring
// (gnome-keyring-daemon, secrets only) in a temporary HOME, both children of the test that end
// with it. The test process's DBUS_SESSION_BUS_ADDRESS points at the bus while it lives, and
// `environment()` gives what an agent process needs to reach the same store.
//
// Every test file that needs it installs it; the program gets one:
//     const auto* const kSecretService = SecretServiceEnvironment::install();

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace orvanel::testing {

class SecretServiceSession {
  public:
    SecretServiceSession();  // throws std::runtime_error when the daemons cannot start
    ~SecretServiceSession();
    SecretServiceSession(const SecretServiceSession&) = delete;
    SecretServiceSession& operator=(const SecretServiceSession&) = delete;

    const std::string& bus_address() const;
    std::map<std::string, std::string> environment() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process's one session, started before the first test and ended after the last.
class SecretServiceEnvironment final : public ::testing::Environment {
  public:
    void SetUp() override;
    void TearDown() override;

    static SecretServiceSession& session();
    // Registers the environment with the test program once, however often it is called.
    static ::testing::Environment* install();
};

}  // namespace orvanel::testing
