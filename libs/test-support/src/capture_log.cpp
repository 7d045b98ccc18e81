/*
 * Swaps a recording sink into the process-wide log for a CaptureLog's lifetime; a mutex lets
 * threads log while the test reads.
 */
#include "zorvik/test_support/capture_log.hpp"

#include <algorithm>
#include <mutex>

namespace zorvik::test_support {

// The first field of that name wins; a missing one reads the same as an empty value.
std::string CaptureLog::Record::field(std::string_view name) const {
    for (auto& [k, v] : fields)
        if (k == name) return v;
    return {};
}

struct CaptureLog::Impl : log::Sink {
    std::mutex mutex;
    std::vector<Record> records;
    std::pair<log::Filter, std::shared_ptr<log::Sink>> before;
    void write(const log::Event& e) override {
        // Built before locking, so the mutex covers only the append.
        Record r{e.level, std::string(e.target), std::string(e.message), {}};
        for (auto& f : *e.fields) r.fields.emplace_back(std::string(f.name), f.value);
        std::lock_guard lock(mutex);
        records.push_back(std::move(r));
    }
};

CaptureLog::CaptureLog() : impl_(std::make_shared<Impl>()) {
    impl_->before = log::set_log_sink(log::Filter({log::Directive{"", log::Level::Trace, false}}), impl_);
}

// Nested captures must end in reverse order, or the later one puts an ended capture's sink back.
CaptureLog::~CaptureLog() { log::set_log_sink(std::move(impl_->before.first), std::move(impl_->before.second)); }

std::vector<CaptureLog::Record> CaptureLog::records() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

bool CaptureLog::contains(std::string_view message) const {
    std::lock_guard lock(impl_->mutex);
    // Matches the whole message, not a part of it.
    return std::any_of(impl_->records.begin(), impl_->records.end(),
                       [&](const Record& r) { return r.message == message; });
}

}  // namespace zorvik::test_support
