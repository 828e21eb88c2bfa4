// The pages and the API of sentrel-web: what each path answers, made from the farm read
// last. Every answer is made from one published farm, which no request changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "farm.h"
#include "http_server.h"
#include "platform/thread_annotations.h"

namespace web {

// The farm read last and, when the last read failed, why: written by the thread that reads
// the database, read by the threads that answer requests.
class FarmStore {
 public:
  struct Current {
    std::shared_ptr<const Farm> farm;  // null until the first read succeeded
    std::string error;                 // the last read's failure; empty when it succeeded
  };
  void publish(std::shared_ptr<const Farm> farm) EXCLUDES(mutex_);
  void set_error(std::string error) EXCLUDES(mutex_);
  Current current() const EXCLUDES(mutex_);

 private:
  mutable platform::Mutex mutex_;
  std::shared_ptr<const Farm> farm_ GUARDED_BY(mutex_);
  std::string error_ GUARDED_BY(mutex_);
};

struct SiteSettings {
  std::string database;       // the name it was given, shown on the pages
  int interval_seconds = 60;  // the monitor's pause between cycles
  // The database's absolute path, for the readers of its history (notes_history.h) that each
  // request opens; empty: no history is shown.
  std::string database_path;
  // The current time in milliseconds since 1970; the system clock unless a test sets it.
  std::function<std::int64_t()> now_ms;
};

// The request handler of the HTTP server.
Handler make_site(const FarmStore& store, SiteSettings settings);

// The parts of the site, for the handler and its tests.
struct View {
  const Farm& farm;
  const std::string& error;
  const SiteSettings& settings;
  std::int64_t now_ms;
};
// Whether the monitor looks stopped: no watched server checked for two intervals.
bool monitor_seems_stopped(const View& view);
std::string summary_json(const View& view);
Response overview_page(const View& view, const Request& request);
Response server_page(const View& view, const std::string& name, const Request& request);
Response summary_api(const View& view);
Response api_not_found();
Response servers_api(const View& view, const Request& request);
Response server_api(const View& view, const std::string& name);
// /api/v1/servers/NAME/history?span=...&step=...
Response history_api(const View& view, const std::string& name, const Request& request);
Response not_found_page(const View& view);
// A whole HTML page: the frame around `main`.
std::string page_frame(const View& view, const std::string& title, const std::string& main);

}  // namespace web
