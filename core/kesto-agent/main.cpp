#include <cstdlib>

#include "kesto-agent/app.h"
#include "kesto-agent/logging.h"

int main() {
    auto result = kesto::agent::app::run();
    if (!result) {
        kesto::agent::logging::error("kesto_agent", "kesto-agent fatal error",
                                     {{"category", "lifecycle"}, {"error", result.error()}});
        std::_Exit(1);
    }
    return EXIT_SUCCESS;
}
