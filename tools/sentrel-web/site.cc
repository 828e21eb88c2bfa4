/*
 * Keeps the latest farm and read error behind a mutex and turns request paths into responses. The
 * handler tries the assets first, then takes one snapshot of the store, wraps it in a View with
 * the settings and the time, and routes on the path. A View holds references, so it must not
 * outlive the request.
 */
#include "site.h"

#include <chrono>

#include "assets.h"

namespace web {

void FarmStore::publish(std::shared_ptr<const Farm> farm) {
  platform::MutexLock lock(mutex_);
  farm_ = std::move(farm);
  error_.clear();
}

void FarmStore::set_error(std::string error) {
  platform::MutexLock lock(mutex_);
  // farm_ stays as it was, so after a failed read the pages still have the previous farm beside
  // the error.
  error_ = std::move(error);
}

FarmStore::Current FarmStore::current() const {
  platform::MutexLock lock(mutex_);
  return {farm_, error_};
}

bool monitor_seems_stopped(const View& view) {
  if (!view.farm.last_check) return false;
  const std::int64_t quiet = view.now_ms - view.farm.last_check->epoch_ms();
  // With an interval of 60 the quiet time must exceed 120000 ms; exactly that much is not yet
  // stopped.
  return quiet > 2 * 1000 * static_cast<std::int64_t>(view.settings.interval_seconds);
}

namespace {

constexpr std::string_view kServerPrefix = "/servers/";
constexpr std::string_view kServerApiPrefix = "/api/v1/servers/";

Response route(const View& view, const Request& request) {
  const std::string& path = request.path;
  if (path == "/") return overview_page(view, request);
  if (path == "/api/v1/summary") return summary_api(view);
  if (path == "/api/v1/servers") return servers_api(view, request);
  if (path.size() > kServerApiPrefix.size() && path.starts_with(kServerApiPrefix)) {
    // NAME/history is the history of NAME, unless a server is named so in full.
    std::string name = path.substr(kServerApiPrefix.size());
    constexpr std::string_view kHistory = "/history";
    // "web1/history" becomes "web1"; a bare "/history" is not longer than the suffix and is looked
    // up as a server name.
    if (name.size() > kHistory.size() && name.ends_with(kHistory)) {
      bool whole = false;
      for (const auto& server : view.farm.servers) whole = whole || server.name == name;
      if (!whole) return history_api(view, name.substr(0, name.size() - kHistory.size()), request);
    }
    return server_api(view, name);
  }
  // Must follow the API routes above; it also catches "/api/v1/servers/" with no name after it.
  if (path.starts_with("/api/")) return api_not_found();
  if (path.size() > kServerPrefix.size() && path.starts_with(kServerPrefix))
    return server_page(view, path.substr(kServerPrefix.size()), request);
  return not_found_page(view);
}

}  // namespace

Handler make_site(const FarmStore& store, SiteSettings settings) {
  if (!settings.now_ms) {
    settings.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  // The store is captured by reference and must outlive the handler; the settings are copied.
  return [&store, settings](const Request& request) {
    if (const Asset* asset = find_asset(request.path)) {
      Response response;
      response.content_type = asset->content_type;
      response.body = std::string(asset->body);
      return response;
    }
    // This local shares ownership of the farm, keeping it alive for the View even if another is
    // published meanwhile.
    const FarmStore::Current current = store.current();
    static const Farm kEmpty;
    const View view{current.farm ? *current.farm : kEmpty, current.error, settings,
                    settings.now_ms()};
    return route(view, request);
  };
}

}  // namespace web
