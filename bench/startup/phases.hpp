// The start-up benchmark's programs print, on standard output, the time at
// which each phase of their start ended ("phase NAME MS", CLOCK_MONOTONIC in
// milliseconds), the last one "painted" once the first frame is on the
// screen; run.sh takes the time from its spawn to each of them.
#pragma once

#include <time.h>

#include <cstdio>

namespace zorvik::bench {

inline void phase_done(const char* name) {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    std::printf("phase %s %.3f\n", name, static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6);
}

}  // namespace zorvik::bench
