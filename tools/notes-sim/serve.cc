#include "serve.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "platform/clock.h"
#include "platform/stop_signals.h"

namespace notes_sim {
namespace {

constexpr std::chrono::milliseconds kFarmCheckInterval(150);

void stop_all(std::vector<std::unique_ptr<EventLoop>>& loops) {
  for (auto& loop : loops) loop->stop();
}

}  // namespace

int serve(int threads, const platform::Socket& listener, SharedFarm* farm,
          FarmWatcher* watcher) {
  // All made before any thread starts: a thread only touches its own loop and status.
  std::vector<std::unique_ptr<EventLoop>> loops;
  for (int i = 0; i < threads; ++i) loops.push_back(std::make_unique<EventLoop>(*farm));
  std::vector<int> statuses(loops.size(), 0);
  std::vector<std::thread> workers;
  int status = 0;
  try {
    for (size_t i = 0; i < loops.size(); ++i) {
      workers.emplace_back([&, i] {
        statuses[i] = loops[i]->run(listener);
        // A loop that failed (and said so) ends the whole server, as a stop signal would.
        if (statuses[i] != 0) platform::request_stop();
      });
    }
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "notes-sim: cannot start a thread: %s\n", error.what());
    status = 1;
  }
  // Waits for a stop signal or a failed loop, checking the farm file meanwhile.
  while (status == 0 && !platform::pause_ms(static_cast<std::uint32_t>(kFarmCheckInterval.count())))
    watcher->check();
  stop_all(loops);
  for (std::thread& worker : workers) worker.join();
  for (int loop_status : statuses) status = std::max(status, loop_status);
  return status;
}

}  // namespace notes_sim
