// notes-sim: stand-in Notes servers for tests, demos and benchmarks.
//
// One process serves every server of the farm file on one port, in the line protocol of
// docs/protocol.md. Several event loops, one thread each, take connections from the one
// listening socket; each owns the connections it accepted and their timers, so a silent or
// slow server only parks its own connections and never holds up another server's answers.
// The main thread waits for the stop signals and reloads the farm, which every loop then
// takes up before its next event.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "farm.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxRequestLine = 64 * 1024;
// A client that has not sent its whole request by then is dropped.
constexpr milliseconds kRequestTimeout(10000);
// A silent server holds a connection at most this long (far past any client's time-out).
constexpr milliseconds kSilentLimit(600000);
// After the answer the connection waits this long for the client to close its end.
constexpr milliseconds kDrainLimit(2000);
constexpr milliseconds kFarmCheckInterval(150);
// Out of descriptors: stop accepting for a moment rather than spin on the listener.
constexpr milliseconds kAcceptPause(100);
// Connections one loop takes per round: the others get the rest, and its own connections are
// not kept waiting behind a long queue.
constexpr int kAcceptBatch = 64;
constexpr int kMaxThreads = 256;

constexpr uint64_t kListenerId = 0;
constexpr uint64_t kStopId = 1;

const char kUsage[] =
    "usage: notes-sim [--listen HOST:PORT] [--threads N] --farm FILE\n"
    "\n"
    "Serves stand-in Notes servers, all on one TCP port, in sentrel's server protocol\n"
    "(docs/protocol.md).\n"
    "\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:0; port 0 takes any free\n"
    "                      port; IPv6 as [::1]:PORT)\n"
    "  --farm FILE         the farm: {\"servers\": {NAME: {\"state\": \"up\"|\"down\"|\"silent\",\n"
    "                      \"delay_ms\": N, \"stats\": {STAT: VALUE}, \"replies\": {COMMAND:\n"
    "                      REPLY}}}}; read again whenever the file changes\n"
    "  --threads N         event loops serving in parallel (default: the processors this\n"
    "                      process may run on, at most 4)\n"
    "  --help              this text\n"
    "\n"
    "The first line on standard output is \"listening on HOST:PORT\" with the real port.\n"
    "Messages go to standard error. SIGTERM or SIGINT stops it (exit status 0).\n";

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class Phase {
  kReading,   // waiting for the request line
  kDelaying,  // answer ready, held back by delay_ms
  kSilent,    // never answered
  kWriting,   // answer partly sent
  kDraining,  // answer sent, waiting for the client to close
};

struct Connection {
  Descriptor socket;
  Phase phase = Phase::kReading;
  std::string input;
  std::string output;
  size_t sent = 0;
  bool watching_output = false;  // the epoll mask is EPOLLOUT
  bool input_ended = false;      // the epoll mask is empty: the client closed its half
  Clock::time_point deadline;    // the one timer of the connection, for its phase
  explicit Connection(int fd) : socket(fd) {}
};

// What identifies a version of the farm file: a rename brings a new inode, an edit in place
// a new size or modification time.
struct FileSignature {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileSignature& o) const {
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

FileSignature signature_of(const std::string& path) {
  FileSignature signature;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return signature;
  signature.exists = true;
  signature.device = info.st_dev;
  signature.inode = info.st_ino;
  signature.size = info.st_size;
  signature.modified = info.st_mtim;
  return signature;
}

// The processors this process may run on (a taskset narrows them), at most 4.
int default_threads() {
  cpu_set_t set;
  int available = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) available = CPU_COUNT(&set);
  if (available <= 0) available = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(available, 1, 4);
}

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string farm;
  int threads = default_threads();
};

bool parse_threads(const std::string& text, int* threads) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *threads = std::stoi(text);
  return *threads >= 1 && *threads <= kMaxThreads;
}

// 0 to go on, else the exit status.
int parse_options(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const std::string& name, std::string* out) {
      if (arg == name && i + 1 < argc) {
        *out = argv[++i];
        return true;
      }
      if (arg.rfind(name + "=", 0) == 0) {
        *out = arg.substr(name.size() + 1);
        return true;
      }
      return false;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if (value("--listen", &options->listen) || value("--farm", &options->farm)) continue;
    std::string threads;
    if (value("--threads", &threads)) {
      if (parse_threads(threads, &options->threads)) continue;
      std::fprintf(stderr, "notes-sim: --threads takes a number from 1 to %d, not '%s'\n\n%s",
                   kMaxThreads, threads.c_str(), kUsage);
      return 2;
    }
    std::fprintf(stderr, "notes-sim: unknown or incomplete argument '%s'\n\n%s", arg.c_str(),
                 kUsage);
    return 2;
  }
  if (options->farm.empty()) {
    std::fprintf(stderr, "notes-sim: --farm FILE is required\n\n%s", kUsage);
    return 2;
  }
  return 0;
}

bool split_address(const std::string& text, std::string* host, std::string* port) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
  }
  return !host->empty() && !port->empty();
}

std::string local_address(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    return std::string("[") + host + "]:" + std::to_string(port);
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  port = ntohs(v4->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// A listening socket on `text`, or -1 with *error.
int open_listener(const std::string& text, std::string* error) {
  std::string host, port;
  if (!split_address(text, &host, &port)) {
    *error = "malformed --listen address '" + text + "' (expected HOST:PORT or [V6]:PORT)";
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    *error = "cannot resolve '" + text + "': " + gai_strerror(rc);
    return -1;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, freeaddrinfo);
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Wake on a connection only once its request has come: that saves a round of the loop
    // per request. A client that never sends is still accepted after a few seconds.
    int seconds = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) return fd;
    *error = "cannot listen on '" + text + "': " + std::strerror(errno);
    close(fd);
  }
  if (error->empty()) *error = "cannot listen on '" + text + "'";
  return -1;
}

// The farm every loop serves. The main thread replaces it whole; a loop takes the new one
// before its next event, and keeps serving the one it has until then.
class SharedFarm {
 public:
  explicit SharedFarm(std::shared_ptr<const notes_sim::Farm> farm) : farm_(std::move(farm)) {}

  // The current farm if it is newer than the one of *generation (then updated), else null.
  std::shared_ptr<const notes_sim::Farm> newer_than(uint64_t* generation) const {
    if (generation_.load(std::memory_order_acquire) == *generation) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    *generation = generation_.load(std::memory_order_relaxed);
    return farm_;
  }

  void replace(std::shared_ptr<const notes_sim::Farm> farm) {
    std::lock_guard<std::mutex> lock(mutex_);
    farm_ = std::move(farm);
    generation_.fetch_add(1, std::memory_order_release);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const notes_sim::Farm> farm_;
  std::atomic<uint64_t> generation_{1};
};

// One event loop: the connections it accepted from the shared listener, and their timers.
class Loop {
 public:
  explicit Loop(const SharedFarm& farm)
      : shared_farm_(farm), farm_(farm.newer_than(&farm_generation_)) {}

  // Serves until `stop` becomes readable. Returns the exit status.
  int run(int listener, int stop) {
    if (epoll_.get() < 0) return report_errno("epoll_create1");
    listener_ = listener;
    // Exclusive: a new connection wakes one waiting loop, not all of them.
    if (!watch(listener, EPOLLIN | EPOLLEXCLUSIVE, kListenerId, EPOLL_CTL_ADD) ||
        !watch(stop, EPOLLIN, kStopId, EPOLL_CTL_ADD))
      return report_errno("epoll_ctl");
    std::vector<epoll_event> events(256);
    while (!stopping_) {
      int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), wait_ms());
      if (n < 0 && errno != EINTR) return report_errno("epoll_wait");
      if (auto newer = shared_farm_.newer_than(&farm_generation_)) farm_ = std::move(newer);
      for (int i = 0; i < n; ++i) dispatch(events[i]);
      run_timers();
    }
    return 0;
  }

 private:
  int report_errno(const char* what) {
    std::fprintf(stderr, "notes-sim: %s: %s\n", what, std::strerror(errno));
    return 1;
  }

  bool watch(int fd, uint32_t events, uint64_t id, int operation) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    return epoll_ctl(epoll_.get(), operation, fd, &event) == 0;
  }

  // Until the next timer; forever without one.
  int wait_ms() {
    if (!accept_paused_ && timers_.empty()) return -1;
    Clock::time_point next = timers_.empty() ? accept_resume_ : timers_.top().first;
    if (accept_paused_ && accept_resume_ < next) next = accept_resume_;
    auto left = std::chrono::ceil<milliseconds>(next - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
  }

  void dispatch(const epoll_event& event) {
    if (event.data.u64 == kListenerId) return accept_some();
    if (event.data.u64 == kStopId) {
      stopping_ = true;
      return;
    }
    auto it = connections_.find(event.data.u64);
    if (it == connections_.end()) return;
    Connection& connection = *it->second;
    if (connection.phase == Phase::kWriting) {
      if (event.events & (EPOLLERR | EPOLLHUP)) return drop(it->first);
      return flush(it->first, connection);
    }
    if (connection.phase == Phase::kReading) return read_request(it->first, connection);
    discard_input(it->first, connection);
  }

  void accept_some() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::fprintf(stderr, "notes-sim: accept: %s; pausing\n", std::strerror(errno));
          // An exclusive watch cannot be modified, only taken away and added again.
          epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_, nullptr);
          accept_paused_ = true;
          accept_resume_ = Clock::now() + kAcceptPause;
        }
        return;  // EAGAIN (another loop may have taken it), or a connection that died queued
      }
      uint64_t id = next_id_++;
      auto connection = std::make_unique<Connection>(fd);
      if (!watch(fd, EPOLLIN | EPOLLRDHUP, id, EPOLL_CTL_ADD)) continue;  // closed by owner
      set_timer(id, *connection, Clock::now() + kRequestTimeout);
      Connection& added = *connection;
      connections_.emplace(id, std::move(connection));
      read_request(id, added);  // the request is usually there already
    }
  }

  void set_timer(uint64_t id, Connection& connection, Clock::time_point when) {
    connection.deadline = when;
    timers_.emplace(when, id);
  }

  void drop(uint64_t id) { connections_.erase(id); }

  enum class Input { kWaiting, kEnded, kFailed };

  // Reads all the client has sent so far into *sink (or nowhere).
  Input read_into(Connection& connection, std::string* sink) {
    char buffer[16384];
    for (;;) {
      ssize_t n = recv(connection.socket.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        if (sink == nullptr) continue;
        size_t before = sink->size();
        sink->append(buffer, static_cast<size_t>(n));
        // A whole line is all a request is; whatever follows it need not be read now.
        if (sink->size() > kMaxRequestLine || sink->find('\n', before) != std::string::npos)
          return Input::kWaiting;
        continue;
      }
      if (n == 0) return Input::kEnded;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Input::kWaiting;
      return Input::kFailed;
    }
  }

  // Input after the request is not part of the protocol; it is read and thrown away, and only
  // tells when the client has gone.
  void discard_input(uint64_t id, Connection& connection) {
    Input input = read_into(connection, nullptr);
    if (input == Input::kWaiting) return;
    if (input == Input::kEnded && connection.phase == Phase::kDelaying) {
      // Only the client's sending half may be closed; it can still take the answer.
      watch(connection.socket.get(), 0, id, EPOLL_CTL_MOD);
      connection.input_ended = true;
      return;
    }
    drop(id);
  }

  void read_request(uint64_t id, Connection& connection) {
    size_t scanned = connection.input.size();
    Input input = read_into(connection, &connection.input);
    if (input == Input::kFailed) return drop(id);
    size_t end = connection.input.find('\n', scanned);
    if (end != std::string::npos)
      return serve(id, connection, std::string_view(connection.input).substr(0, end));
    if (input == Input::kEnded) return drop(id);
    if (connection.input.size() > kMaxRequestLine)
      answer(id, connection, "ERROR request line too long\n", 0);
  }

  void serve(uint64_t id, Connection& connection, std::string_view line) {
    notes_sim::Request request;
    std::string error;
    if (!notes_sim::parse_request(line, &request, &error))
      return answer(id, connection, "ERROR " + error + "\n", 0);
    auto it = farm_->servers.find(request.server);
    if (it == farm_->servers.end() || it->second.state == notes_sim::ServerState::kDown)
      return drop(id);
    const notes_sim::SimServer& server = it->second;
    if (server.state == notes_sim::ServerState::kSilent) {
      connection.phase = Phase::kSilent;
      connection.input.clear();
      set_timer(id, connection, Clock::now() + kSilentLimit);
      return;
    }
    if (!request.console) return answer(id, connection, "OK\n", server.delay_ms);
    std::string reply = notes_sim::console_reply(server, request.command);
    answer(id, connection, "REPLY " + std::to_string(reply.size()) + "\n" + reply, server.delay_ms);
  }

  void answer(uint64_t id, Connection& connection, std::string text, int delay_ms) {
    connection.input.clear();
    connection.input.shrink_to_fit();
    connection.output = std::move(text);
    if (delay_ms > 0) {
      connection.phase = Phase::kDelaying;
      set_timer(id, connection, Clock::now() + milliseconds(delay_ms));
      return;
    }
    start_writing(id, connection);
  }

  void start_writing(uint64_t id, Connection& connection) {
    connection.phase = Phase::kWriting;
    // A writer gets the request time-out again: a client that never reads is let go.
    set_timer(id, connection, Clock::now() + kRequestTimeout);
    flush(id, connection);
  }

  void flush(uint64_t id, Connection& connection) {
    while (connection.sent < connection.output.size()) {
      ssize_t n = send(connection.socket.get(), connection.output.data() + connection.sent,
                       connection.output.size() - connection.sent, MSG_NOSIGNAL);
      if (n > 0) {
        connection.sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!connection.watching_output)
          watch(connection.socket.get(), EPOLLOUT, id, EPOLL_CTL_MOD);
        connection.watching_output = true;
        return;
      }
      return drop(id);
    }
    // All sent: close our half and let the client close first, so that nothing it might
    // still send makes us reset the connection under its unread reply.
    shutdown(connection.socket.get(), SHUT_WR);
    connection.phase = Phase::kDraining;
    connection.output.clear();
    connection.output.shrink_to_fit();
    if (connection.watching_output || connection.input_ended)
      watch(connection.socket.get(), EPOLLIN | EPOLLRDHUP, id, EPOLL_CTL_MOD);
    set_timer(id, connection, Clock::now() + kDrainLimit);
  }

  void run_timers() {
    Clock::time_point now = Clock::now();
    if (accept_paused_ && now >= accept_resume_) {
      accept_paused_ = false;
      watch(listener_, EPOLLIN | EPOLLEXCLUSIVE, kListenerId, EPOLL_CTL_ADD);
    }
    while (!timers_.empty() && timers_.top().first <= now) {
      auto [when, id] = timers_.top();
      timers_.pop();
      auto it = connections_.find(id);
      // A timer of a connection that has gone or moved to another phase is stale.
      if (it == connections_.end() || it->second->deadline != when) continue;
      if (it->second->phase == Phase::kDelaying)
        start_writing(id, *it->second);
      else
        drop(id);
    }
  }

  const SharedFarm& shared_farm_;
  uint64_t farm_generation_ = 0;  // before farm_, which its constructor sets with it
  std::shared_ptr<const notes_sim::Farm> farm_;
  Descriptor epoll_{epoll_create1(EPOLL_CLOEXEC)};
  int listener_ = -1;
  bool stopping_ = false;
  bool accept_paused_ = false;
  Clock::time_point accept_resume_;
  uint64_t next_id_ = 2;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  using Timer = std::pair<Clock::time_point, uint64_t>;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
};

// Reads the farm file again whenever it changes; a bad version keeps the last good farm.
class FarmWatcher {
 public:
  FarmWatcher(std::string path, FileSignature signature, SharedFarm* farm)
      : path_(std::move(path)), signature_(signature), farm_(farm) {}

  void check() {
    FileSignature now = signature_of(path_);
    if (now == signature_) return;
    signature_ = now;
    if (!now.exists) {
      std::fprintf(stderr, "notes-sim: farm %s is gone; keeping the last good farm\n",
                   path_.c_str());
      return;
    }
    auto farm = std::make_shared<notes_sim::Farm>();
    std::string error;
    if (!notes_sim::load_farm(path_, farm.get(), &error)) {
      std::fprintf(stderr, "notes-sim: %s; keeping the last good farm\n", error.c_str());
      return;
    }
    size_t servers = farm->servers.size();
    farm_->replace(std::move(farm));
    std::fprintf(stderr, "notes-sim: farm reloaded: %zu servers\n", servers);
  }

 private:
  std::string path_;
  FileSignature signature_;
  SharedFarm* farm_;
};

// Starts the loops, then watches the farm until a stop signal or a failed loop, then stops
// every loop. Returns the exit status.
int serve(int threads, int listener, int signals, SharedFarm* farm, FarmWatcher* watcher) {
  Descriptor stop(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (stop.get() < 0) {
    std::fprintf(stderr, "notes-sim: eventfd: %s\n", std::strerror(errno));
    return 1;
  }
  auto stop_all = [&] {
    uint64_t one = 1;
    (void)!write(stop.get(), &one, sizeof one);  // never read: it stays readable for every loop
  };
  // All made before any thread starts: a thread only touches its own loop and status.
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < threads; ++i) loops.push_back(std::make_unique<Loop>(*farm));
  std::vector<int> statuses(loops.size(), 0);
  std::vector<std::thread> workers;
  int status = 0;
  try {
    for (size_t i = 0; i < loops.size(); ++i) {
      workers.emplace_back([&, i] {
        statuses[i] = loops[i]->run(listener, stop.get());
        if (statuses[i] != 0) stop_all();
      });
    }
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "notes-sim: cannot start a thread: %s\n", error.what());
    status = 1;
  }
  pollfd waits[2] = {{signals, POLLIN, 0}, {stop.get(), POLLIN, 0}};
  while (status == 0) {
    int n = poll(waits, 2, static_cast<int>(kFarmCheckInterval.count()));
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "notes-sim: poll: %s\n", std::strerror(errno));
      status = 1;
    }
    if (n > 0) break;  // a stop signal, or a loop that failed
    watcher->check();
  }
  stop_all();
  for (std::thread& worker : workers) worker.join();
  for (int loop_status : statuses) status = std::max(status, loop_status);
  return status;
}

// Many clients at once need many descriptors; take what the hard limit allows.
void raise_descriptor_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// SIGTERM and SIGINT as readable events of a descriptor. Their disposition is reset first:
// an ignored signal inherited from the parent would never reach the descriptor.
int stop_signals() {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int status = parse_options(argc, argv, &options);
  if (status != 0) return status < 0 ? 0 : status;

  // The signals are blocked before anything else, so a stop sent right after start is kept.
  Descriptor signals(stop_signals());
  if (signals.get() < 0) {
    std::fprintf(stderr, "notes-sim: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  FileSignature signature = signature_of(options.farm);
  auto farm = std::make_shared<notes_sim::Farm>();
  std::string error;
  if (!notes_sim::load_farm(options.farm, farm.get(), &error)) {
    std::fprintf(stderr, "notes-sim: %s\n", error.c_str());
    return 1;
  }
  raise_descriptor_limit();
  Descriptor listener(open_listener(options.listen, &error));
  if (listener.get() < 0) {
    std::fprintf(stderr, "notes-sim: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening on %s\n", local_address(listener.get()).c_str());
  std::fflush(stdout);
  SharedFarm shared(std::move(farm));
  FarmWatcher watcher(options.farm, signature, &shared);
  return serve(options.threads, listener.get(), signals.get(), &shared, &watcher);
}
