// Collects the log events of a test.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/base/log.hpp"

namespace zorvik::test_support {

// Collects every event that reaches the process-wide sink while it is alive
// (installed with the filter "trace"; the sink and filter before it are put
// back when it is dropped).
class CaptureLog {
public:
    struct Record {
        log::Level level;
        std::string target;
        std::string message;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string field(std::string_view name) const;
    };
    CaptureLog();
    ~CaptureLog();
    CaptureLog(const CaptureLog&) = delete;
    CaptureLog& operator=(const CaptureLog&) = delete;
    std::vector<Record> records() const;
    bool contains(std::string_view message) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace zorvik::test_support
