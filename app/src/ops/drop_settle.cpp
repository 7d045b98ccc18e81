/*
 * Holds its thread for the settling delay, then returns the generation unchanged.
 */
#include "ops/drop_settle.hpp"

#include <thread>

namespace zorvik::ops {

std::uint64_t drop_settle_task(std::uint64_t generation) {
    std::this_thread::sleep_for(kDropSettleDelay);
    return generation;
}

}  // namespace zorvik::ops
