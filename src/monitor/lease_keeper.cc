#include "monitor/lease_keeper.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>

#include "notes/notes.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/printable.h"
#include "platform/process.h"
#include "platform/stop_signals.h"

namespace {

constexpr std::int64_t kStopCheckMs = 100;  // how soon a standby sees a key

std::string local_time_text(std::int64_t unix_ms) {
  std::tm when = platform::local_time(static_cast<std::time_t>(unix_ms / 1000));
  char text[64];
  if (std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &when) == 0) return "?";
  return text;
}

std::string seconds_text(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f",
                static_cast<double>(std::max<std::int64_t>(ms, 0)) / 1000);
  return text;
}

// Waits `ms`, looking for a key and a stop signal; true when one came.
bool stopped_within(std::int64_t ms) {
  const std::int64_t end = platform::monotonic_ms() + ms;
  for (;;) {
    if (platform::stop_requested() || platform::key_pressed()) return true;
    std::int64_t left = end - platform::monotonic_ms();
    if (left <= 0) return false;
    if (platform::pause_ms(static_cast<std::uint32_t>(std::min(left, kStopCheckMs)))) return true;
  }
}

std::string error_line(unsigned long code) {
  char text[1024];
  text[0] = '\0';
  error_text(code, text, sizeof text, kReserved);
  return text;
}

}  // namespace

std::string lease_standby_line(const std::string& shown_name, const LeaseHolding& holding) {
  std::string line = "standing by: " + platform::printable(shown_name);
  if (holding.epoch == 0 || holding.expires_in_ms <= 0) return line + " waits for its lease";
  return line + " is watched by " + platform::printable(holding.holder) + " since " +
         local_time_text(holding.acquired_at_ms);
}

LeaseKeeper::LeaseKeeper(std::unique_ptr<DatabaseLease> lease, std::string shown_name,
                         int renew_ms)
    : lease_(std::move(lease)), shown_name_(std::move(shown_name)), renew_ms_(renew_ms) {}

LeaseKeeper::~LeaseKeeper() {
  stop_renewing();
  try {
    lease_->release();
  } catch (unsigned long) {
    // Out of reach: the lease runs out by itself, and a standby takes it then.
  }
}

Watch LeaseKeeper::take_the_watch() {
  std::optional<std::string> shown_line;
  unsigned long failing = 0;  // the failure said, until a read goes through (0: none)
  for (;;) {
    try {
      LeaseAttempt attempt = lease_->try_acquire();
      failing = 0;
      if (attempt.acquired) {
        // Said only by a monitor that stood by: a single monitor starts as on a file.
        if (stood_by_ && attempt.previous_holder != attempt.state.holder) {
          std::cerr << "sentrel: took over " << platform::printable(shown_name_) << " from "
                    << (attempt.previous_holder.empty()
                            ? std::string("no monitor")
                            : platform::printable(attempt.previous_holder))
                    << " (epoch " << attempt.state.epoch << "); the farm went unwatched for "
                    << seconds_text(attempt.unwatched_ms) << " s" << std::endl;
        }
        {
          platform::MutexLock lock(mutex_);
          stop_ = false;
        }
        renewer_ = std::thread([this] { renew_until_stopped(); });
        return Watch::kActive;
      }
      stood_by_ = true;
      std::string line = lease_standby_line(shown_name_, attempt.state);
      if (line != shown_line) {
        platform::clear_console();
        std::cout << line << std::endl;
        shown_line = line;
      }
    } catch (unsigned long code) {
      stood_by_ = true;
      if (failing != code) {
        std::cerr << "sentrel: standing by: cannot read the lease of "
                  << platform::printable(shown_name_) << " (" << error_line(code)
                  << "); trying again" << std::endl;
        failing = code;
      }
    }
    if (stopped_within(renew_ms_)) return Watch::kStopped;
  }
}

void LeaseKeeper::stand_down(const std::string& why) {
  stop_renewing();
  std::cerr << "sentrel: this monitor no longer acts on " << platform::printable(shown_name_)
            << " (" << why << "): it stores nothing, runs no page and stands by" << std::endl;
  stood_by_ = true;
}

void LeaseKeeper::stop_renewing() {
  {
    platform::MutexLock lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  if (renewer_.joinable()) renewer_.join();
}

void LeaseKeeper::renew_until_stopped() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::milliseconds(renew_ms_);
    {
      platform::MutexLock lock(mutex_);
      while (!stop_ && std::chrono::steady_clock::now() < next) changed_.wait_until(next);
      if (stop_) return;
    }
    // A renew that hung past its period is not made up for in a burst.
    next = std::max(next, std::chrono::steady_clock::now());
    try {
      // Refused: another monitor holds the lease; may_act() answers false from now on and
      // the monitor stands down at its next step.
      if (!lease_->renew()) return;
    } catch (unsigned long) {
      // The connection says once that it was lost and makes itself again; the deadline
      // stays where it was, and the monitor stops acting when it passes.
    }
  }
}
