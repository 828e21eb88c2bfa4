// One event loop of notes-sim, on a thread of its own. Each loop takes connections from the
// one shared listener and owns the connections it accepted and their timers: a silent or
// slow server only parks its own connections (a socket left unwatched, a timer) and never
// holds up another server's answers.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client_connection.h"
#include "farm_watcher.h"
#include "platform/unique_fd.h"

struct epoll_event;

namespace notes_sim {

class EventLoop {
 public:
  // `farm` must outlive the loop.
  explicit EventLoop(const SharedFarm& farm);

  // Serves connections from `listener` until `stop` becomes readable. Returns the exit
  // status: 0, or 1 when the loop itself failed (said on standard error).
  int run(int listener, int stop);

 private:
  void dispatch(const epoll_event& event);
  void accept_some();
  void pause_accepting();
  void read_request(uint64_t id, Connection& connection);
  void discard_input(uint64_t id, Connection& connection);
  void serve(uint64_t id, Connection& connection, std::string_view line);
  void answer(uint64_t id, Connection& connection, Answer answer, int delay_ms);
  void start_writing(uint64_t id, Connection& connection);
  void flush(uint64_t id, Connection& connection);
  void run_timers();
  int wait_ms() const;
  bool watch(int fd, uint32_t events, uint64_t id, int operation);
  void set_timer(uint64_t id, Connection& connection, Clock::time_point when);
  void drop(uint64_t id);

  const SharedFarm& shared_farm_;
  uint64_t farm_generation_ = 0;  // before farm_, which the constructor sets with it
  std::shared_ptr<const Farm> farm_;
  platform::UniqueFd epoll_;
  int listener_ = -1;
  bool stopping_ = false;
  bool accept_paused_ = false;
  Clock::time_point accept_resume_;
  uint64_t next_id_;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  // A deadline and its connection: one for each connection, the deadline of its phase, and
  // none for a connection that has gone, so that the set is as big as the connections are
  // many (a queue that let stale deadlines run out kept every connection of the last 10 s).
  using Timer = std::pair<Clock::time_point, uint64_t>;
  std::set<Timer> timers_;
};

}  // namespace notes_sim
