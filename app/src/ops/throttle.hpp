// The progress throttle of every job: at most one report per 50 ms, the
// first one back-dated by 100 ms so that it is due at once.
#pragma once

#include <chrono>

namespace zorvik::ops {

inline constexpr std::chrono::milliseconds kProgressInterval{50};

class ProgressThrottle {
public:
    using Clock = std::chrono::steady_clock;
    ProgressThrottle() : last_(Clock::now() - std::chrono::milliseconds(100)) {}

    // True when 50 ms or more have passed since the last report that was
    // due; the current instant then becomes the last report.
    bool due() {
        auto now = Clock::now();
        if (now - last_ < kProgressInterval) return false;
        last_ = now;
        return true;
    }

private:
    Clock::time_point last_;
};

}  // namespace zorvik::ops
