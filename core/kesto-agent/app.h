#pragma once

// The life of the agent core from start-up to its exit status: start-up in a fixed order, the
// inbound frame loop, and the stop sequence.

#include <string>

#include "kesto-agent/storage.h"
#include "kesto-support/expected.h"
#include "orvanel-llm-provider/endpoints.h"

namespace kesto::agent::app {

struct Io {
    int input = 0;   // standard input
    int output = 1;  // standard output
    Environment environment = Environment::process();
    // The maker's gateway; only the gateway test build of the agent sets another.
    std::string gateway_endpoint = std::string(orvanel::kGatewayEndpoint);
};

// Nothing on a clean stop; otherwise the fatal error's text.
support::Expected<void, std::string> run(const Io& io = {});

}  // namespace kesto::agent::app
