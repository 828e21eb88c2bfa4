// How close the main thread of a parallel cycle comes to the speed of its database work,
// from 1,000 to 100,000 servers (scripts/bench scale).
//
// BM_MainThreadCycle/N: N answering servers with one statistic each, parallel_checks 4096.
// Per cycle: its wall time, and the CPU time of the main thread (the thread that reads,
// checks and stores every document and writes the console lines) per server. Targets at
// 100,000 on 4 CPUs: a cycle at most 1.25 × the floor below and at most 1.3 × the floor's
// main-thread CPU per server (earlier: at most 7 s and 65 µs).
//
// BM_DatabaseFloor/N: the same documents with no connection lines, one at a time: every
// probe fails at once without the network, so a cycle is the database work alone (and the
// console lines), the floor of the main thread.
//
// BENCH_PARALLEL_CHECKS sets another parallel_checks than 4096 (for a comparison only).
// BENCH_SIM_CPUS (a CPU list as taskset takes it, such as "12-14") moves each farm's notes-sim
// to those CPUs once it has started, so that the monitor's CPUs (taskset of the benchmark)
// are its own: `BENCH_SIM_CPUS=12-14 taskset -c 4-7 build-bench/main_thread_bench`.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "farm.h"

// Every allocation by operator new on the thread that counts (the main thread, while it
// times a cycle): the allocations the monitor's own code makes per server. SQLite's own
// (malloc) are not counted.
namespace {
thread_local bool counting_allocations = false;
thread_local std::uint64_t allocations = 0;
}  // namespace

// The replacements pair malloc with free, which GCC cannot see through.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (counting_allocations) ++allocations;
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using bench::Farm;
using bench::FarmOptions;
using bench::seconds_since;

// The calling thread's CPU time: user and system.
struct ThreadCpu {
  double user = 0;
  double system = 0;
};

ThreadCpu thread_cpu() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return ThreadCpu{seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// The calling thread's time on a CPU and waiting for one (ready, on a run queue), in
// seconds, as the scheduler counts them; zeros when /proc cannot tell.
struct ThreadSchedule {
  double running = 0;
  double ready = 0;
};

ThreadSchedule thread_schedule() {
  std::ifstream stat("/proc/thread-self/schedstat");
  double running_ns = 0, ready_ns = 0;
  if (!(stat >> running_ns >> ready_ns)) return ThreadSchedule();
  return ThreadSchedule{running_ns / 1e9, ready_ns / 1e9};
}

// The CPU time in seconds (user and system) of the threads of process `pid` ("self" for this
// one), all of them or all but `but` (a thread id; 0: none left out).
double process_cpu(const std::string& pid, long but = 0) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  DIR* tasks = opendir(("/proc/" + pid + "/task").c_str());
  if (!tasks) return 0;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
    if (std::atol(task->d_name) == but) continue;
    std::ifstream stat("/proc/" + pid + "/task/" + task->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // After the command: fields 3 to 13, then utime and stime.
    std::istringstream after(line.substr(line.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 13 && after >> field; ++i) {
    }
    double user = 0, system = 0;
    if (after >> user >> system) total += (user + system) / tick;
  }
  closedir(tasks);
  return total;
}

// The process ids of this process's children (the farm's notes-sim).
std::vector<std::string> child_pids() {
  std::vector<std::string> children;
  const pid_t self = getpid();
  DIR* processes = opendir("/proc");
  if (!processes) return children;
  while (dirent* process = readdir(processes)) {
    std::string pid = process->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // After the command's closing parenthesis: the state, then the parent's pid.
    std::istringstream after(line.substr(line.rfind(')') + 1));
    std::string state;
    long parent = 0;
    if (after >> state >> parent && parent == self) children.push_back(pid);
  }
  closedir(processes);
  return children;
}

// The CPU time of the benchmark's other threads (the exchange loops, the checkpointer) and
// of notes-sim.
struct OtherCpu {
  double others = 0;
  double sim = 0;
};

OtherCpu other_cpu() {
  OtherCpu cpu;
  cpu.others = process_cpu("self", static_cast<long>(gettid()));
  for (const std::string& child : child_pids()) cpu.sim += process_cpu(child);
  return cpu;
}

// The CPUs of a list such as "12-14" or "4,6-7"; false when it cannot be read.
bool cpu_set_of(const std::string& list, cpu_set_t* set) {
  CPU_ZERO(set);
  std::stringstream parts(list);
  std::string part;
  bool any = false;
  while (std::getline(parts, part, ',')) {
    int first = 0, last = 0;
    char dash = 0;
    std::stringstream range(part);
    if (!(range >> first)) return false;
    last = first;
    if (range >> dash && (dash != '-' || !(range >> last))) return false;
    if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, set);
    any = true;
  }
  return any;
}

// Moves every thread of this process's children (the farm's notes-sim) to BENCH_SIM_CPUS.
void move_sim_to_its_cpus() {
  const char* list = std::getenv("BENCH_SIM_CPUS");
  if (!list || !*list) return;
  cpu_set_t set;
  if (!cpu_set_of(list, &set)) {
    std::cerr << "BENCH_SIM_CPUS: not a CPU list: " << list << std::endl;
    std::exit(2);
  }
  for (const std::string& pid : child_pids()) {
    DIR* tasks = opendir(("/proc/" + pid + "/task").c_str());
    if (!tasks) continue;
    while (dirent* task = readdir(tasks)) {
      if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
      if (sched_setaffinity(std::atoi(task->d_name), sizeof set, &set) != 0)
        std::cerr << "BENCH_SIM_CPUS: thread " << task->d_name << " of " << pid
                  << " not moved" << std::endl;
    }
    closedir(tasks);
  }
}

// Times the cycles of `farm` into the counters, per cycle and per server.
void time_cycles(benchmark::State& state, Farm& farm, int servers, int parallel_checks) {
  farm.cycle(parallel_checks);  // warm: the file's pages, the view, the connections' setup
  double wall = 0, user = 0, system = 0, others = 0, sim = 0, ready = 0, news = 0;
  for (auto _ : state) {
    ThreadSchedule schedule_before = thread_schedule();
    ThreadCpu before = thread_cpu();
    OtherCpu others_before = other_cpu();
    std::uint64_t allocations_before = allocations;
    auto start = std::chrono::steady_clock::now();
    counting_allocations = true;
    farm.cycle(parallel_checks);
    counting_allocations = false;
    double seconds = seconds_since(start);
    news += allocations - allocations_before;
    ThreadCpu after = thread_cpu();
    OtherCpu others_after = other_cpu();
    ready += thread_schedule().ready - schedule_before.ready;
    user += after.user - before.user;
    system += after.system - before.system;
    others += others_after.others - others_before.others;
    sim += others_after.sim - others_before.sim;
    wall += seconds;
    state.SetIterationTime(seconds);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["servers"] = servers;
  state.counters["cycle_ms"] = wall * 1000 / n;
  state.counters["main_cpu_us_per_server"] = (user + system) * 1e6 / (n * servers);
  state.counters["main_user_us_per_server"] = user * 1e6 / (n * servers);
  state.counters["main_busy"] = (user + system) / wall;
  // The share of the cycle that the main thread was ready but waited for a CPU; the rest of
  // its idle share it slept (on the exchanges, a lock, the disk).
  state.counters["main_ready"] = ready / wall;
  state.counters["main_news_per_server"] = news / (n * servers);
  // The other threads of the monitor (the exchange loops, the checkpointer) and notes-sim,
  // in clock ticks: a guide to where the CPUs went, not a target.
  state.counters["others_cpu_us_per_server"] = others * 1e6 / (n * servers);
  state.counters["sim_cpu_us_per_server"] = sim * 1e6 / (n * servers);
}

void BM_MainThreadCycle(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  const char* asked = std::getenv("BENCH_PARALLEL_CHECKS");
  const int parallel = asked && std::atoi(asked) > 1 ? std::atoi(asked) : 4096;
  Farm farm(servers, "bench.db",
            FarmOptions{true, 1, 0, "parallel_checks = " + std::to_string(parallel) + "\n"});
  move_sim_to_its_cpus();
  time_cycles(state, farm, servers, parallel);
}
BENCHMARK(BM_MainThreadCycle)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

void BM_DatabaseFloor(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  Farm farm(servers, "floor.db", FarmOptions{false, 1, 0, ""});
  move_sim_to_its_cpus();
  time_cycles(state, farm, servers, 1);
}
BENCHMARK(BM_DatabaseFloor)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
