#include "platform/clock.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

#include "platform/stop_signals.h"

namespace platform {

std::int64_t monotonic_ms() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::tm local_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

bool pause_ms(std::uint32_t ms) {
  // The stop signals are let in only while ppoll waits, atomically, so a stop that arrived
  // just before the pause is not missed.
  sigset_t waiting_mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &waiting_mask);
  sigdelset(&waiting_mask, SIGINT);
  sigdelset(&waiting_mask, SIGTERM);
  sigdelset(&waiting_mask, SIGHUP);
  const std::int64_t deadline = monotonic_ms() + ms;
  for (;;) {
    if (stop_requested()) return true;
    std::int64_t left = deadline - monotonic_ms();
    if (left <= 0) return false;
    struct timespec timeout {};
    timeout.tv_sec = left / 1000;
    timeout.tv_nsec = (left % 1000) * 1000000;
    ppoll(nullptr, 0, &timeout, &waiting_mask);
  }
}

}  // namespace platform
