#include "kesto-models/http_client.h"

namespace kesto::models {

namespace {

bool global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

}  // namespace

HttpClient::~HttpClient() {
    if (share_ != nullptr) curl_share_cleanup(share_);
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
