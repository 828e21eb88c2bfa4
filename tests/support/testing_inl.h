/*
 * Polls a condition on the calling thread, sleeping 5 ms between tries, until it holds or the time
 * runs out.
 */
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

template <typename Predicate>
bool wait_until(Predicate predicate, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Tested before the clock, so a timeout of 0 still gets one try.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testing_support
