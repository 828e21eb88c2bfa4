#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>

namespace platform {
namespace {

constexpr int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t stop_flag = 0;

void record_stop(int) { stop_flag = 1; }

// The set of SIGINT, SIGTERM and SIGHUP.
sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kStopSignals) sigaddset(&set, signal_number);
  return set;
}

}  // namespace

struct StopSignals::Saved {
  sigset_t mask{};
  struct sigaction handlers[3] = {};
};

StopSignals::StopSignals() : saved_(std::make_unique<Saved>()) {
  stop_flag = 0;
  struct sigaction action {};
  action.sa_handler = record_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a pause must end when a stop arrives
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &action, &saved_->handlers[i]);
  sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, &saved_->mask);
}

StopSignals::~StopSignals() {
  // A stop still pending must not kill the process once the default action is back; it
  // has been seen already.
  sigset_t set = stop_signal_set();
  sigset_t pending;
  sigpending(&pending);
  struct timespec zero {};
  for (int signal_number : kStopSignals) {
    if (sigismember(&pending, signal_number)) sigtimedwait(&set, nullptr, &zero);
  }
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &saved_->handlers[i], nullptr);
  pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
}

void request_stop() { stop_flag = 1; }

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void ignore_file_size_limit() { std::signal(SIGXFSZ, SIG_IGN); }

bool stop_requested() {
  if (stop_flag) return true;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int signal_number : kStopSignals) {
    if (sigismember(&pending, signal_number)) return true;
  }
  return false;
}

}  // namespace platform
