// libsecret's simple password API over a schema of our own. libsecret (and
// the GLib it runs on) is opened on the keyring's first use: a run that
// never touches a saved password never maps it.
#include "connection/keyring.hpp"

#include <libsecret/secret.h>

#include "zorvik/base/lazy_library.hpp"
#include "zorvik/base/try.hpp"

namespace zorvik::connection {

// The functions of libsecret (g_error_free comes from the GLib it links).
#define ZORVIK_LIBSECRET_FUNCTIONS(X)                                                                        \
    X(secret_password_lookup_sync) X(secret_password_store_sync) X(secret_password_clear_sync)              \
    X(secret_password_free) X(g_error_free)

// One pointer per function in the list above. The same list drives the binding in the constructor,
// so a function added there gets both its field and its lookup.
struct SecretServiceKeyring::LibSecret {
    ZORVIK_LIBSECRET_FUNCTIONS(ZORVIK_FUNCTION_POINTER)
};

namespace {

// The attribute names must match those passed in each call below, and the null name ends the list.
// Because no flag turns name matching off, the schema name takes part in lookups: changing it
// would hide the entries already stored.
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

}  // namespace

// Only keeps the library name and the binding step; each operation asks for the table through
// library_->load(). The binder returns null once it has gone through the whole list.
SecretServiceKeyring::SecretServiceKeyring(std::string library)
    : library_(std::make_unique<base::LazyLibrary<LibSecret>>(
          std::move(library), [](void* library, LibSecret& table) -> const char* {
              ZORVIK_LIBSECRET_FUNCTIONS(ZORVIK_BIND_FUNCTION)
              return nullptr;
          })) {}

// Defined here because destroying the unique_ptr needs the complete LazyLibrary and LibSecret
// types, which the header only declares.
SecretServiceKeyring::~SecretServiceKeyring() = default;

namespace {

// Takes ownership of the error: the message is copied before the free, and the caller must not use
// the pointer afterwards. A null error gives a general text, for a call that failed without
// details.
std::string take_error(const SecretServiceKeyring::LibSecret& lib, GError* error) {
    std::string text = error && error->message ? error->message : "unknown keyring error";
    if (error) lib.g_error_free(error);
    return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> SecretServiceKeyring::load(const std::string& service,
                                                                                  const std::string& account) {
    ZORVIK_TRY_ASSIGN(auto lib, library_->load());
    GError* error = nullptr;
    // Blocks the calling thread, and the null cancellable means it cannot be interrupted. The
    // attribute list is variadic, so the closing null is required.
    gchar* secret = lib->secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                     account.c_str(), nullptr);
    // The error is tested first because a null secret alone only means that no entry exists, which
    // is a success with an empty optional.
    if (error) return std::unexpected(take_error(*lib, error));
    if (!secret) return std::optional<std::string>();
    std::string out(secret);
    // The result belongs to libsecret's allocator and must go back through its own free function,
    // after the copy is made.
    lib->secret_password_free(secret);
    return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> SecretServiceKeyring::store(const std::string& service, const std::string& account,
                                                             const std::string& secret) {
    ZORVIK_TRY_ASSIGN(auto lib, library_->load());
    GError* error = nullptr;
    // The label is only what a keyring manager displays. Lookups use the two attributes, and
    // storing again with the same pair updates the existing item.
    const std::string label = service + " " + account;
    const gboolean ok =
        lib->secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                        &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    // Either sign counts as failure; take_error copes with a false result that has no error set.
    if (error || !ok) return std::unexpected(take_error(*lib, error));
    return {};
}

std::expected<void, std::string> SecretServiceKeyring::remove(const std::string& service, const std::string& account) {
    ZORVIK_TRY_ASSIGN(auto lib, library_->load());
    GError* error = nullptr;
    // The returned boolean is ignored on purpose: it is also false when nothing matched, and
    // removing a missing entry counts as success.
    lib->secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                                    nullptr);
    if (error) return std::unexpected(take_error(*lib, error));
    return {};
}

}  // namespace zorvik::connection
