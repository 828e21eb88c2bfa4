// What the cycle and soak benchmarks share: a farm of answering servers on notes-sim with a
// monitoring database that holds one server document for each, and the resident size.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "monitor/check_cycle.h"
#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "platform/clock.h"
#include "schema/server_document.h"
#include "support/testing.h"

namespace bench {

inline std::string server_name(int i) { return "srv" + std::to_string(100000 + i); }

// How a farm is made beyond its size.
struct FarmOptions {
  bool reachable = true;     // false: no connection lines, every probe fails without the network
  int statistics = 0;        // statistics per server document, each read with "show stat"
  int silent_per_mille = 0;  // servers that accept and never answer, spread evenly
  std::string settings;      // more lines of notes.conf, such as "parallel_checks = 256\n"
};

// A data directory with notes-sim serving `servers` answering servers, a monitoring
// database holding one server document for each, and a started session.
class Farm {
 public:
  // With `reachable` false no server has a connection line: every probe fails at once
  // without the network, so a cycle is the database work alone.
  Farm(int servers, const std::string& file, bool reachable = true)
      : Farm(servers, file, FarmOptions{reachable, 0, 0, ""}) {}

  Farm(int servers, const std::string& file, const FarmOptions& options)
      : env_("NOTES_DATA", dir_.path()) {
    std::string farm = "{\"servers\": {";
    for (int i = 0; i < servers; ++i) {
      bool silent = options.silent_per_mille > 0 && (i * options.silent_per_mille) / 1000 !=
                                                        ((i + 1) * options.silent_per_mille) / 1000;
      farm += (i ? ", \"" : "\"") + server_name(i) +
              "\": " + (silent ? "{\"state\": \"silent\"}" : "{\"stats\": {\"Users\": \"42\"}}");
    }
    farm += "}}";
    sim_ = std::make_unique<testing_support::NotesSim>(dir_.file("farm.json"), farm);
    dir_.write("notes.conf",
               options.settings +
                   (options.reachable ? "[connections]\n* = " + sim_->address() + "\n" : ""));
    start_session(session_, kNotesApiVersion, 0, nullptr, kReserved);
    create_database(file.c_str());
    find_database(file.c_str(), "", database_);
    open_database(database_);
    statistics_ = options.statistics;
    for (int i = 0; i < servers; ++i) add_server(server_name(i));
    open_view(database_, "(servers)", view_);
    names_.reserve(servers);
    for (int i = 0; i < servers; ++i) names_.push_back(server_name(i));
  }
  ~Farm() {
    close_database(database_);
    view_ = LNViewFolder();
    entry_ = LNVFEntry();
    document_ = LNDocument();
    database_ = LNDatabase();
    end_session(session_, kReserved);
  }
  Farm(const Farm&) = delete;
  Farm& operator=(const Farm&) = delete;

  // With `figures`, each stored document is recorded into it, as the monitor does when its
  // metrics file is set.
  void cycle(int parallel_checks = 1, CycleFigures* figures = nullptr) {
    // The console lines are part of the work, but not of the benchmark's report.
    std::ofstream null_stream("/dev/null");
    std::streambuf* saved = std::cout.rdbuf(null_stream.rdbuf());
    run_check_cycle(database_, view_, entry_, document_, parallel_checks, figures);
    std::cout.rdbuf(saved);
  }

  // The floor of a one-at-a-time cycle: each server's probe and, when it answered, its
  // statistics' console commands, done one after another by the plain blocking calls, with
  // no database work.
  void bare_exchanges() {
    LNString reply;
    for (const LNString& name : names_) {
      if (!probe_server(name)) continue;
      for (int i = 0; i < statistics_; ++i) console_command(name, "show stat Users", reply);
    }
  }

  // The probes of a cycle, timed as the reachability check times them, and nothing else.
  std::uint64_t bare_probes() {
    std::uint64_t total_ms = 0;
    for (const LNString& name : names_) {
      std::uint32_t start = platform::tick_count();
      bool answered = probe_server(name);
      total_ms += platform::tick_count() - start;
      benchmark::DoNotOptimize(answered);
    }
    return total_ms;
  }

  // Stops notes-sim and returns its exit status (0 unless it failed, or, in a sanitizer
  // build, found a leak of its own). Call it only after the last cycle.
  int stop_sim() { return sim_->stop(); }

  LNNotesSession& session() { return session_; }

 private:
  void add_server(const std::string& name) {
    LNDocument doc;
    create_document(database_, doc);
    for (const auto& [item, value] : {std::pair<const char*, std::string>{"form", "server"},
                                      {"server", name},
                                      {"status", "1"}}) {
      LNText list;
      append_text(list, value.c_str());
      add_item(doc, item, list, kItemFlags, kItemReplace, kReserved);
    }
    if (statistics_ > 0) {
      for (const auto& [item, value] : {std::pair<const char*, const char*>{"stat_name", "Users"},
                                        {"stat_value", "100"},
                                        {"stat_compare", ">"}}) {
        LNText list;
        for (int i = 0; i < statistics_; ++i) append_text(list, value);
        add_item(doc, item, list, kItemFlags, kItemReplace, kReserved);
      }
    }
    store_document(doc, kNoOptions);
  }

  testing_support::TempDir dir_;
  testing_support::ScopedEnv env_;
  std::unique_ptr<testing_support::NotesSim> sim_;
  LNNotesSession session_;
  LNDatabase database_;
  LNViewFolder view_;
  LNVFEntry entry_;
  LNDocument document_;
  std::vector<LNString> names_;
  int statistics_ = 0;
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// VmRSS of this process in KiB, -1 when /proc cannot tell.
inline long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace bench
