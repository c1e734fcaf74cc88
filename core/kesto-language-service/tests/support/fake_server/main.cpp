// A scripted language server for tests: speaks Content-Length framed JSON-RPC on stdio and does
// what the script (a JSON file named by its first argument, or beside it) says for each method it
// receives.
//
// Script: {"record": path, "on_start": [steps], "methods": {method: [steps]}}
// Steps, run in order on a thread of their own per message:
//   {"reply": value} {"reply_error": {"code": n, "message": text}} {"sleep_ms": n}
//   {"wait_file": path} {"touch": path} {"send": message} {"raw": bytes} {"stderr_bytes": n}
//   {"exit": code} {"signal": n} {"close_stdout": true}
// Requests of a method without steps are answered null ("initialize": empty capabilities);
// every message received is appended to the record file as one JSON line before it is handled.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

std::mutex out_mutex;
std::mutex record_mutex;
nlohmann::json script;

void write_raw(const std::string& bytes) {
    std::lock_guard lock(out_mutex);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void send(const nlohmann::json& message) {
    const std::string body = message.dump();
    write_raw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

void record(const nlohmann::json& message) {
    const auto path = script.find("record");
    if (path == script.end()) return;
    std::lock_guard lock(record_mutex);
    std::ofstream out(path->get<std::string>(), std::ios::app);
    out << message.dump() << '\n';
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

void run_steps(const nlohmann::json& steps, const nlohmann::json& id) {
    for (const auto& step : steps) {
        if (step.contains("reply")) {
            send({{"jsonrpc", "2.0"}, {"id", id}, {"result", step["reply"]}});
        } else if (step.contains("reply_error")) {
            send({{"jsonrpc", "2.0"}, {"id", id}, {"error", step["reply_error"]}});
        } else if (step.contains("sleep_ms")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
        } else if (step.contains("wait_file")) {
            const auto path = step["wait_file"].get<std::string>();
            while (!exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (step.contains("touch")) {
            std::ofstream(step["touch"].get<std::string>()).put('\n');
        } else if (step.contains("send")) {
            send(step["send"]);
        } else if (step.contains("raw")) {
            write_raw(step["raw"].get<std::string>());
        } else if (step.contains("stderr_bytes")) {
            const std::string chunk(4096, 'e');
            auto left = step["stderr_bytes"].get<std::size_t>();
            while (left > 0) {
                const std::size_t n = std::min(left, chunk.size());
                if (::write(2, chunk.data(), n) <= 0) break;
                left -= n;
            }
        } else if (step.contains("exit")) {
            std::_Exit(step["exit"].get<int>());
        } else if (step.contains("signal")) {
            ::raise(step["signal"].get<int>());
        } else if (step.contains("close_stdout")) {
            std::lock_guard lock(out_mutex);
            ::close(1);
        }
    }
}

void start_steps(const nlohmann::json& steps, const nlohmann::json& id) {
    std::thread([steps, id] { run_steps(steps, id); }).detach();
}

// One framed message from standard input, or nothing at its end.
bool read_message(std::string& body) {
    std::string line;
    std::size_t length = 0;
    bool any = false;
    for (;;) {
        line.clear();
        char c = 0;
        while (std::cin.get(c) && c != '\n') line.push_back(c);
        if (!std::cin) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            if (any) break;
            continue;
        }
        any = true;
        const auto colon = line.find(':');
        if (colon != std::string::npos && line.substr(0, colon) == "Content-Length") {
            length = std::stoul(line.substr(colon + 1));
        }
    }
    body.assign(length, '\0');
    return static_cast<bool>(std::cin.read(body.data(), static_cast<std::streamsize>(length)));
}

}  // namespace

int main(int argc, char** argv) {
    // Copied under a server's name, the server gets that server's arguments: its script is
    // then the file beside it named like it with ".json" appended.
    script = nlohmann::json::object();
    std::ifstream given(argc > 1 ? argv[1] : "");
    if (given) script = nlohmann::json::parse(given, nullptr, false);
    if (!given || script.is_discarded() || !script.is_object()) {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        script = nlohmann::json::object();
        if (n > 0) {
            std::ifstream beside(std::string(self, static_cast<std::size_t>(n)) + ".json");
            if (beside) script = nlohmann::json::parse(beside, nullptr, false);
            if (script.is_discarded() || !script.is_object()) script = nlohmann::json::object();
        }
    }
    if (const auto steps = script.find("on_start"); steps != script.end()) {
        start_steps(*steps, nullptr);
    }
    const nlohmann::json methods = script.value("methods", nlohmann::json::object());
    std::string body;
    while (read_message(body)) {
        auto message = nlohmann::json::parse(body, nullptr, false);
        if (message.is_discarded()) continue;
        record(message);
        if (!message.contains("method")) continue;  // an answer to one of our requests
        const auto method = message["method"].get<std::string>();
        const nlohmann::json id = message.value("id", nlohmann::json());
        if (const auto steps = methods.find(method); steps != methods.end()) {
            start_steps(*steps, id);
        } else if (message.contains("id")) {
            nlohmann::json result;
            if (method == "initialize") result = {{"capabilities", nlohmann::json::object()}};
            send({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
        } else if (method == "exit") {
            return 0;
        }
    }
    return 0;
}
