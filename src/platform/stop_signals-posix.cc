#include <pthread.h>
#include <signal.h>

#include <csignal>

#include "platform/stop_signals.h"

namespace platform {
namespace {

constexpr int kHandledSignals[3] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t stop_flag = 0;
volatile std::sig_atomic_t reload_flag = 0;
volatile std::sig_atomic_t hangup_reloads = 0;  // of the StopSignals that lives

void record_signal(int signal_number) {
  if (signal_number == SIGHUP && hangup_reloads)
    reload_flag = 1;
  else
    stop_flag = 1;
}

bool pending(int signal_number) {
  sigset_t set;
  return sigpending(&set) == 0 && sigismember(&set, signal_number);
}

// The set of SIGINT, SIGTERM and SIGHUP: blocked but while a pause waits.
sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kHandledSignals) sigaddset(&set, signal_number);
  return set;
}

}  // namespace

struct StopSignals::Saved {
  sigset_t mask{};
  struct sigaction handlers[3] = {};
};

StopSignals::StopSignals(Hangup hangup) : saved_(std::make_unique<Saved>()) {
  stop_flag = 0;
  reload_flag = 0;
  hangup_reloads = hangup == Hangup::kReloads;
  struct sigaction action {};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a pause must end when a stop arrives
  for (int i = 0; i < 3; ++i) sigaction(kHandledSignals[i], &action, &saved_->handlers[i]);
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
  for (int signal_number : kHandledSignals) {
    if (sigismember(&pending, signal_number)) sigtimedwait(&set, nullptr, &zero);
  }
  for (int i = 0; i < 3; ++i) sigaction(kHandledSignals[i], &saved_->handlers[i], nullptr);
  pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
}

void request_stop() { stop_flag = 1; }

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void ignore_file_size_limit() { std::signal(SIGXFSZ, SIG_IGN); }

bool stop_requested() {
  return stop_flag || pending(SIGINT) || pending(SIGTERM) || (!hangup_reloads && pending(SIGHUP));
}

bool take_reload_request() {
  if (!hangup_reloads) return false;
  if (pending(SIGHUP)) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    struct timespec zero {};
    sigtimedwait(&set, nullptr, &zero);
    reload_flag = 1;
  }
  if (!reload_flag) return false;
  reload_flag = 0;
  return true;
}

}  // namespace platform
