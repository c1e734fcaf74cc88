#include "orvanel-llm-provider/secret_service.h"

#include <libsecret/secret.h>

#include <string>

namespace orvanel::secret_service {

namespace {

using kesto::support::unexpected;

SecretSchema make_schema() {
    SecretSchema value{};
    value.name = "com.kesto.ProviderCredential";
    value.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    value.attributes[0].name = "account";
    value.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return value;
}

const SecretSchema* schema() {
    static const SecretSchema value = make_schema();
    return &value;
}

// Takes a GError out of the way; its message may name the bus, never the secret.
bool failed(GError* error) {
    if (error == nullptr) return false;
    g_error_free(error);
    return true;
}

}  // namespace

kesto::support::Expected<std::optional<kesto::models::SecretString>, Unavailable> find(
    std::string_view account) {
    const std::string name(account);
    GError* error = nullptr;
    gchar* found =
        secret_password_lookup_sync(schema(), nullptr, &error, "account", name.c_str(), nullptr);
    if (failed(error)) {
        if (found != nullptr) secret_password_free(found);
        return unexpected(Unavailable{});
    }
    if (found == nullptr) return std::optional<kesto::models::SecretString>();
    kesto::models::SecretString secret;
    const std::string_view text(found);
    secret.reserve(text.size());
    secret.append(text);
    // Wipes the library's copy before freeing it.
    secret_password_free(found);
    return std::optional<kesto::models::SecretString>(std::move(secret));
}

kesto::support::Expected<void, Unavailable> store(std::string_view account,
                                                  std::string_view secret) {
    const std::string name(account);
    // The library takes a NUL-terminated text; the copy is wiped on every way out.
    kesto::models::SecretString text;
    text.reserve(secret.size());
    text.append(secret);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Kesto provider sign-in", text.expose().data(),
        nullptr, &error, "account", name.c_str(), nullptr);
    if (failed(error) || !stored) return unexpected(Unavailable{});
    return {};
}

kesto::support::Expected<bool, Unavailable> remove(std::string_view account) {
    const std::string name(account);
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "account", name.c_str(), nullptr);
    if (failed(error)) return unexpected(Unavailable{});
    return removed != FALSE;
}

}  // namespace orvanel::secret_service
