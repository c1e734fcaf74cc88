// Test support for language-server sessions: the scripted server program (see
// fake_server/main.cpp for its script), a temporary folder, and the record of what the server
// received.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kesto-support/testing/eventually.h"

namespace kesto::lsp::testing {

// The built scripted server.
std::filesystem::path fake_language_server_path();

// The folder of the real servers installed from npm for the tests (Pyright, the TypeScript
// language server); it may be missing where the setup has not run.
std::filesystem::path npm_servers_bin();

// A fresh folder under the system's temporary folder, removed with its contents.
class TempFolder {
  public:
    TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// One scripted server: its script file and the file where it records what it receives.
class FakeServerScript {
  public:
    explicit FakeServerScript(const std::filesystem::path& folder);

    // Steps run for each message of `method` (see fake_server/main.cpp).
    FakeServerScript& on(const std::string& method, nlohmann::json steps);
    FakeServerScript& on_start(nlohmann::json steps);
    // Writes the script and gives its path, the server's one argument.
    std::filesystem::path write() const;
    // Copies the scripted server into `bin` under `name`, with this script beside it, so that a
    // search of `bin` finds it as that server; gives the copy's path.
    std::filesystem::path install_as(const std::filesystem::path& bin,
                                     const std::string& name) const;

    const std::filesystem::path& record_path() const { return record_; }
    // The messages received so far, in order.
    std::vector<nlohmann::json> received() const;
    // Waits until the received messages satisfy `done`; false at the deadline.
    bool wait_received(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Messages of `method` received so far.
    std::vector<nlohmann::json> received_of(const std::string& method) const;

  private:
    std::filesystem::path folder_;
    std::filesystem::path record_;
    nlohmann::json script_;
};

using support::testing::eventually;

// Creates an empty file: releases a server step {"wait_file": path}.
void touch(const std::filesystem::path& path);

}  // namespace kesto::lsp::testing
