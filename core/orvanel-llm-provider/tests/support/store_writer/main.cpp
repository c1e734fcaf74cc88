// Updates the stored sign-in of one provider again and again, each time under the store's lock,
// for tests of several processes sharing one store:
//
//     orvanel-store-writer DIRECTORY PROVIDER_ID TAG COUNT
//
// Each step reads the stored session (or starts from an empty history), appends TAG to the history
// kept in its enterprise identifier, adds 1 to its expiry, and writes it back with tokens that name
// TAG and the step. Like a refresh's gateway request, each update takes a while under the lock. An
// update lost between two processes shows as a missing TAG in the history.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kesto-support/cancellation.h"
#include "orvanel-llm-provider/credential_store.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: orvanel-store-writer DIRECTORY PROVIDER_ID TAG COUNT\n");
        return 2;
    }
    const std::string tag = argv[3];
    const int count = std::atoi(argv[4]);
    auto store = orvanel::OrvanelCredentialStore::create(
        argv[1], argv[2], kesto::protocol::OrvanelClientIdentity::VClaude);
    if (!store) {
        std::fprintf(stderr, "the store could not be opened\n");
        return 1;
    }
    for (int step = 0; step < count; ++step) {
        auto loaded =
            orvanel::store::load_session_blocking(*store, kesto::support::CancellationToken());
        if (!loaded) {
            std::fprintf(stderr, "step %d: the stored session could not be read\n", step);
            return 1;
        }
        orvanel::OrvanelSession next;
        if (loaded->session) {
            next = std::move(*loaded->session);
        } else {
            next.expires_at_ms = 1'900'000'000'000;
            next.domain = "sso.example.test";
            next.uid = "u1";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        next.enterprise_id += tag;
        next.expires_at_ms += 1;
        next.access_token = tag + "-access-" + std::to_string(step);
        next.refresh_token = tag + "-refresh-" + std::to_string(step);
        if (!orvanel::store::write_session_blocking(*store, std::move(loaded->lock), next)) {
            std::fprintf(stderr, "step %d: the session could not be written\n", step);
            return 1;
        }
    }
    return 0;
}
