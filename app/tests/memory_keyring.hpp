// A keyring that keeps its secrets in memory, for the tests of saved
// connections; set_failure makes every call fail with that text.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "connection/keyring.hpp"

namespace zorvik::app_tests {

// Secrets are held in a map under the pair of service and account. One mutex guards both the map
// and the failure text, so a test may change either while another thread uses the keyring. The
// failure is checked before the map is touched, so a failing store or remove changes nothing.
class MemoryKeyring : public connection::Keyring {
public:
    std::expected<std::optional<std::string>, std::string> load(const std::string& service,
                                                                const std::string& account) override {
        std::lock_guard lock(mutex_);
        if (fail_) return std::unexpected(*fail_);
        auto it = entries_.find({service, account});
        // A missing entry is a success with an empty optional, which callers can tell from an
        // error.
        if (it == entries_.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    std::expected<void, std::string> store(const std::string& service, const std::string& account,
                                           const std::string& secret) override {
        std::lock_guard lock(mutex_);
        if (fail_) return std::unexpected(*fail_);
        entries_[{service, account}] = secret;
        return {};
    }
    std::expected<void, std::string> remove(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        if (fail_) return std::unexpected(*fail_);
        // Removing what is not there also succeeds.
        entries_.erase({service, account});
        return {};
    }

    // Returns a copy taken under the lock, and works even while a failure is set.
    std::map<std::pair<std::string, std::string>, std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // nullopt ends the failure; the stored entries are kept throughout.
    void set_failure(std::optional<std::string> fail) {
        std::lock_guard lock(mutex_);
        fail_ = std::move(fail);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::optional<std::string> fail_;
};

}  // namespace zorvik::app_tests
