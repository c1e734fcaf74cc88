#include "kesto-language-service/tests/support/fake_language_server.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace kesto::lsp::testing {

std::filesystem::path npm_servers_bin() {
    return KESTO_TEST_SERVERS_BIN;
}

std::filesystem::path fake_language_server_path() {
    return KESTO_FAKE_LANGUAGE_SERVER;
}

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kesto-lsp-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

FakeServerScript::FakeServerScript(const std::filesystem::path& folder)
    : folder_(folder), record_(folder / "received.jsonl") {
    script_ = {{"record", record_.string()}, {"methods", nlohmann::json::object()}};
}

FakeServerScript& FakeServerScript::on(const std::string& method, nlohmann::json steps) {
    script_["methods"][method] = std::move(steps);
    return *this;
}

FakeServerScript& FakeServerScript::on_start(nlohmann::json steps) {
    script_["on_start"] = std::move(steps);
    return *this;
}

std::filesystem::path FakeServerScript::write() const {
    const auto path = folder_ / "script.json";
    std::ofstream(path) << script_.dump();
    return path;
}

std::filesystem::path FakeServerScript::install_as(const std::filesystem::path& bin,
                                                   const std::string& name) const {
    std::filesystem::create_directories(bin);
    const auto program = bin / name;
    std::filesystem::copy_file(fake_language_server_path(), program,
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(program.string() + ".json") << script_.dump();
    return program;
}

std::vector<nlohmann::json> FakeServerScript::received() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
        auto message = nlohmann::json::parse(line, nullptr, false);
        // A line still being written is skipped until it is whole.
        if (!message.is_discarded()) out.push_back(std::move(message));
    }
    return out;
}

std::vector<nlohmann::json> FakeServerScript::received_of(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (auto& message : received()) {
        if (message.value("method", "") == method) out.push_back(std::move(message));
    }
    return out;
}

bool FakeServerScript::wait_received(
    const std::function<bool(const std::vector<nlohmann::json>&)>& done,
    std::chrono::milliseconds limit) const {
    return eventually([&] { return done(received()); }, limit);
}

void touch(const std::filesystem::path& path) {
    std::ofstream(path).put('\n');
}

}  // namespace kesto::lsp::testing
