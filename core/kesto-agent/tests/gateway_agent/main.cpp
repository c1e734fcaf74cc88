// The agent core with its gateway endpoint taken from the environment, for tests that put a fake
// gateway in the maker's place. Built only when tests are; the shipped agent has no such switch.

#include <cstdlib>

#include "kesto-agent/app.h"
#include "kesto-agent/logging.h"

int main() {
    kesto::agent::app::Io io;
    if (const char* endpoint = std::getenv("KESTO_TEST_GATEWAY_ENDPOINT");
        endpoint != nullptr && *endpoint != '\0') {
        io.gateway_endpoint = endpoint;
    }
    auto result = kesto::agent::app::run(io);
    if (!result) {
        kesto::agent::logging::error("kesto_agent", "kesto-agent fatal error",
                                     {{"category", "lifecycle"}, {"error", result.error()}});
        std::_Exit(1);
    }
    return EXIT_SUCCESS;
}
