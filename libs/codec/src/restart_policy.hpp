// When a decoder notes a restart point: about every interval of input, and
// only while the points kept stay within their share of the input read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include "zorvik/codec/decoders.hpp"

namespace zorvik::codec::detail {

// Decides when a decoder notes a restart point.
class RestartPolicy {
public:
    explicit RestartPolicy(const DecoderOptions& o, std::uint64_t start)
        : sink_(o.on_restart_point),
          interval_(o.restart_interval),
          budget_(std::max<std::uint64_t>(1, o.restart_budget)),
          start_(start),
          last_(start) {}
    bool active() const { return static_cast<bool>(sink_); }
    // Whether a point at this input offset is due, and fits the budget with
    // `bytes` more kept.
    bool due(std::uint64_t input, std::size_t bytes) const {
        if (!sink_ || input < last_ + interval_) return false;
        return kept_ + bytes <= (input - start_) / budget_;
    }
    void take(RestartPoint p) {
        last_ = p.input_offset;
        kept_ += restart_point_bytes(p);
        sink_(std::move(p));
    }

private:
    std::function<void(RestartPoint)> sink_;
    std::uint64_t interval_;
    std::uint64_t budget_;
    std::uint64_t start_;
    std::uint64_t last_;
    std::uint64_t kept_ = 0;
};

}  // namespace zorvik::codec::detail
