// libsecret's simple password API over a schema of our own, and the
// in-memory keyring of the tests.
#include "connection/keyring.hpp"

#include <libsecret/secret.h>

namespace zorvik::connection {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"org.zorvik.Connection",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown keyring error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> SecretServiceKeyring::load(const std::string& service,
                                                                                  const std::string& account) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error));
    if (!secret) return std::optional<std::string>();
    std::string out(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> SecretServiceKeyring::store(const std::string& service, const std::string& account,
                                                             const std::string& secret) {
    GError* error = nullptr;
    const std::string label = service + " " + account;
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                   "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error || !ok) return std::unexpected(take_error(error));
    return {};
}

std::expected<void, std::string> SecretServiceKeyring::remove(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) return std::unexpected(take_error(error));
    return {};
}

}  // namespace zorvik::connection
