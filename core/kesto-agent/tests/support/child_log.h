#pragma once

// Core logging installs once per process, so a test that checks what is logged runs its scenario
// in a child process (EXPECT_EXIT) that installs logging into a temporary folder, and reads the
// events back in the parent.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kesto-agent/logging.h"

namespace kesto::agent::test_support {

class ChildLog {
  public:
    ChildLog() {
        char name[] = "/tmp/kesto-log-XXXXXX";
        if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = name;
    }
    ~ChildLog() { std::filesystem::remove_all(dir_); }
    ChildLog(const ChildLog&) = delete;
    ChildLog& operator=(const ChildLog&) = delete;

    // In the child. Keep the result until the scenario ends: releasing it writes out the file.
    [[nodiscard]] std::vector<logging::LogWriterGuard> install() const {
        return logging::install_core_logging(
            dir_ / "logs", logging::LoggingOptions{logging::LevelFilter::info(), {}, nullptr});
    }

    // In the parent: the events of `target` in the child's log, each from its level on.
    std::vector<std::string> events(std::string_view target) const {
        const std::string marker = " " + std::string(target) + ": ";
        std::vector<std::string> events;
        for (const auto& entry : std::filesystem::directory_iterator(dir_ / "logs" / "runtime")) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                if (line.find(marker) == std::string::npos) continue;
                events.push_back(line.substr(line.find_first_not_of(' ', line.find(' '))));
            }
        }
        return events;
    }

  private:
    std::filesystem::path dir_;
};

}  // namespace kesto::agent::test_support
