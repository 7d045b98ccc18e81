// The settling step of files dropped onto the window: deliveries that follow
// each other within 80 ms become one copy request.
#pragma once

#include <chrono>
#include <cstdint>

namespace zorvik::ops {

inline constexpr std::chrono::milliseconds kDropSettleDelay{80};

// Blocking: sleeps 80 ms and answers the generation it was given, which the
// window compares with its current drop generation.
std::uint64_t drop_settle_task(std::uint64_t generation);

}  // namespace zorvik::ops
