#pragma once

// The HTTP client of a provider: a libcurl share of connections, TLS sessions and DNS answers,
// used by every call of that provider from any thread.

#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "kesto-models/error.h"
#include "kesto-support/expected.h"

namespace kesto::models {

class HttpClient {
  public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    CURLSH* share() const noexcept { return share_; }

    // A multi handle for one transfer at a time: an idle one when there is one, so that a turn
    // does not set up a new one (and its wake-up sockets). Null when none can be made.
    CURLM* acquire_multi() const;
    // Takes back a multi handle with no transfer attached.
    void release_multi(CURLM* multi) const;

  private:
    friend support::Expected<std::shared_ptr<const HttpClient>, ModelError> provider_http_client();
    HttpClient() = default;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    mutable std::mutex idle_mutex_;
    mutable std::vector<CURLM*> idle_multis_;
};

// Header lines as libcurl copies them; every copy is wiped before it is freed, since one of them
// may carry a credential.
class WipedHeaderList {
  public:
    WipedHeaderList() = default;
    WipedHeaderList(const WipedHeaderList&) = delete;
    WipedHeaderList& operator=(const WipedHeaderList&) = delete;
    ~WipedHeaderList();
    // Both refuse (false) a byte below 0x20 other than tab, or 0x7F: libcurl sends CR and LF as
    // given, which would split the header in two. The text passes through wiped memory only.
    bool append(std::string_view line);
    // Adds "name: value".
    bool append(std::string_view name, std::string_view value);
    curl_slist* get() const { return list_; }

  private:
    bool append(std::string_view name, std::string_view value, bool separated);

    curl_slist* list_ = nullptr;
};

// A new client, or transport "client initialization failed".
support::Expected<std::shared_ptr<const HttpClient>, ModelError> provider_http_client();

}  // namespace kesto::models
