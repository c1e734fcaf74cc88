#include "kesto-models/http_client.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "kesto-models/secret.h"

namespace kesto::models {

namespace {

bool sendable(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

bool global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

}  // namespace

WipedHeaderList::~WipedHeaderList() {
    for (curl_slist* item = list_; item != nullptr; item = item->next) {
        OPENSSL_cleanse(item->data, std::char_traits<char>::length(item->data));
    }
    curl_slist_free_all(list_);
}

bool WipedHeaderList::append(std::string_view line) {
    return append(line, {}, false);
}

bool WipedHeaderList::append(std::string_view name, std::string_view value) {
    return append(name, value, true);
}

bool WipedHeaderList::append(std::string_view name, std::string_view value, bool separated) {
    if (!sendable(name) || !sendable(value)) return false;
    SecretString line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name);
    if (separated) line.append(": ");
    line.append(value);
    // The secret's text is NUL-terminated, being a std::string's.
    curl_slist* grown = curl_slist_append(list_, line.expose().data());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
}

namespace {

// Idle multi handles kept at most: about the calls one provider makes at once.
constexpr std::size_t kMaxIdleMultis = 4;

}  // namespace

HttpClient::~HttpClient() {
    for (CURLM* multi : idle_multis_) curl_multi_cleanup(multi);
    if (share_ != nullptr) curl_share_cleanup(share_);
}

CURLM* HttpClient::acquire_multi() const {
    {
        std::lock_guard lock(idle_mutex_);
        if (!idle_multis_.empty()) {
            CURLM* multi = idle_multis_.back();
            idle_multis_.pop_back();
            return multi;
        }
    }
    return curl_multi_init();
}

void HttpClient::release_multi(CURLM* multi) const {
    if (multi == nullptr) return;
    {
        std::lock_guard lock(idle_mutex_);
        if (idle_multis_.size() < kMaxIdleMultis) {
            idle_multis_.push_back(multi);
            return;
        }
    }
    curl_multi_cleanup(multi);
}

void HttpClient::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpClient*>(self)->locks_[static_cast<std::size_t>(data)].lock();
}

void HttpClient::unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpClient*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
}

support::Expected<std::shared_ptr<const HttpClient>, ModelError> provider_http_client() {
    const auto fail = [] {
        return support::unexpected(ModelError::transport("client initialization failed"));
    };
    if (!global_init()) return fail();
    std::shared_ptr<HttpClient> client(new HttpClient());
    client->share_ = curl_share_init();
    if (client->share_ == nullptr) return fail();
    CURLSH* share = client->share_;
    if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &HttpClient::lock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, client.get()) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        return fail();
    }
    return std::shared_ptr<const HttpClient>(std::move(client));
}

}  // namespace kesto::models
