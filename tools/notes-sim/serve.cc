#include "serve.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "event_loop.h"

namespace notes_sim {
namespace {

constexpr std::chrono::milliseconds kFarmCheckInterval(150);

// Makes `stop` readable for good: it is never read, so every loop sees it.
void stop_all(int stop) {
  uint64_t one = 1;
  (void)!write(stop, &one, sizeof one);
}

// Waits for a stop signal or a failed loop, checking the farm file meanwhile.
int watch_until_stopped(int signals, int stop, FarmWatcher* watcher) {
  pollfd waits[2] = {{signals, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    int n = poll(waits, 2, static_cast<int>(kFarmCheckInterval.count()));
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "notes-sim: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (n > 0) return 0;  // a stop signal, or a loop that failed and says so itself
    watcher->check();
  }
}

}  // namespace

platform::UniqueFd stop_signals() {
  // Their disposition is reset first: an ignored signal inherited from the parent would never
  // reach the descriptor.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return platform::UniqueFd();
  return platform::UniqueFd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

int serve(int threads, int listener, int signals, SharedFarm* farm, FarmWatcher* watcher) {
  platform::UniqueFd stop(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stop.valid()) {
    std::fprintf(stderr, "notes-sim: eventfd: %s\n", std::strerror(errno));
    return 1;
  }
  // All made before any thread starts: a thread only touches its own loop and status.
  std::vector<std::unique_ptr<EventLoop>> loops;
  for (int i = 0; i < threads; ++i) loops.push_back(std::make_unique<EventLoop>(*farm));
  std::vector<int> statuses(loops.size(), 0);
  std::vector<std::thread> workers;
  int status = 0;
  try {
    for (size_t i = 0; i < loops.size(); ++i) {
      workers.emplace_back([&, i] {
        statuses[i] = loops[i]->run(listener, stop.get());
        if (statuses[i] != 0) stop_all(stop.get());
      });
    }
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "notes-sim: cannot start a thread: %s\n", error.what());
    status = 1;
  }
  if (status == 0) status = watch_until_stopped(signals, stop.get(), watcher);
  stop_all(stop.get());
  for (std::thread& worker : workers) worker.join();
  for (int loop_status : statuses) status = std::max(status, loop_status);
  return status;
}

}  // namespace notes_sim
