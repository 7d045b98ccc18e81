// The desktop keyring as the program uses it: one secret per (service,
// account) pair. SecretServiceKeyring talks to the desktop's Secret Service
// through libsecret, opened on first use.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zorvik::base {
template <class Table>
class LazyLibrary;
}

namespace zorvik::connection {

class Keyring {
public:
    virtual ~Keyring() = default;
    // The secret, nothing when there is no entry, or the client's error text.
    virtual std::expected<std::optional<std::string>, std::string> load(const std::string& service,
                                                                        const std::string& account) = 0;
    virtual std::expected<void, std::string> store(const std::string& service, const std::string& account,
                                                   const std::string& secret) = 0;
    // Removing an entry that does not exist succeeds.
    virtual std::expected<void, std::string> remove(const std::string& service, const std::string& account) = 0;
};

using KeyringPtr = std::shared_ptr<Keyring>;

// The Secret Service of the desktop session. An item carries the attributes
// "service" and "account" (whole texts, matched exactly) and is stored in the
// default collection. `library` is the client library's name; when it
// cannot be opened, every call fails with a text that names it.
class SecretServiceKeyring : public Keyring {
public:
    static constexpr const char* kLibrary = "libsecret-1.so.0";
    explicit SecretServiceKeyring(std::string library = kLibrary);
    ~SecretServiceKeyring() override;
    SecretServiceKeyring(const SecretServiceKeyring&) = delete;
    SecretServiceKeyring& operator=(const SecretServiceKeyring&) = delete;

    std::expected<std::optional<std::string>, std::string> load(const std::string& service,
                                                                const std::string& account) override;
    std::expected<void, std::string> store(const std::string& service, const std::string& account,
                                           const std::string& secret) override;
    std::expected<void, std::string> remove(const std::string& service, const std::string& account) override;

    struct LibSecret;

private:
    std::unique_ptr<base::LazyLibrary<LibSecret>> library_;
};

}  // namespace zorvik::connection
