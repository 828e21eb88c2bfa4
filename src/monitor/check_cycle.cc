#include "monitor/check_cycle.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>

#include "alerts/alert_dispatch.h"
#include "monitor/checks_ahead.h"
#include "monitor/file_change.h"
#include "monitor/page_rules_items.h"
#include "monitor/server_check.h"
#include "monitor/store_group.h"
#include "notes/notes_admin.h"
#include "notes/notes_history.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/printable.h"
#include "platform/process.h"
#include "platform/stop_signals.h"

namespace {

constexpr int kPausesPerWait = 99;
constexpr int kPauseMsPerSecond = 10;

}  // namespace

int read_interval(const char* text) {
  const char* at = text;
  while (std::isspace(static_cast<unsigned char>(*at))) ++at;
  bool negative = *at == '-';
  if (*at == '+' || *at == '-') ++at;
  // Accumulated in 64 bits and held just past the 32-bit range, so that no count of digits
  // can wrap it back into the accepted range.
  constexpr std::int64_t kCeiling = static_cast<std::int64_t>(INT_MAX) + 1;
  std::int64_t value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    value = value * 10 + (*at - '0');
    if (value > kCeiling) value = kCeiling;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::string banner_time_text(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local = platform::local_time(when);
  // Written by hand rather than with strftime so that no locale can change the names.
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %d\n", kDays[local.tm_wday % 7],
                kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, local.tm_year + 1900);
  return text;
}

namespace {

// Checks one entry. A document removed since the view was refreshed (a server retired
// meanwhile) is passed over as if the view had been refreshed after the removal; every other
// Notes error ends the run.
// Returns false when a stop came while a store waited for a lock.
bool check_entry(LNDatabase& database, LNVFEntry& entry, LNDocument& document, AheadCheck ahead,
                 CycleFigures* figures, const AlertPolicy& policy, UnstoredResults* unstored,
                 PageRules* rules) {
  try {
    check_server_entry(database, entry, document, std::move(ahead), figures, policy, unstored,
                       rules);
  } catch (unsigned long code) {
    if (code != notes_error::kDocumentNotFound) throw;
    if (note_is_open(document)) close_document(document);
  } catch (const StoppedWhileWaiting&) {
    return false;
  }
  return true;
}

// One line a cycle for the stores that found no room on the disk.
void report_unstored(const UnstoredResults& unstored) {
  if (unstored.this_cycle.empty()) return;
  std::cerr << "the results of " << unstored.this_cycle.size()
            << (unstored.this_cycle.size() == 1 ? " server" : " servers") << " ("
            << platform::printable(unstored.first_server)
            << (unstored.this_cycle.size() == 1 ? "" : " and others")
            << ") could not be stored in this cycle: " << unstored.first_error
            << "; they are kept and stored at their next check" << std::endl;
}

// The history's upkeep once a cycle: the hours that ended rolled up, what aged out removed,
// for at most a second (the rest at the next cycle). Its failure (a lock held elsewhere, a
// full disk) ends nothing: it is said, and the next cycle tries again.
void keep_cycle_history(LNDatabase& database) {
  constexpr int kUpkeepBudgetMs = 1000;
  try {
    keep_history(database, current_time(), kUpkeepBudgetMs);
  } catch (unsigned long code) {
    char text[512];
    error_text(code, text, sizeof text, kReserved);
    std::cerr << "the history could not be kept up in this cycle: " << text << std::endl;
  }
}

// The cycle's reactions, from its first check to its end: at the end, on every path, they are
// waited for as finish_cycle_alerts says.
class CycleAlerts {
 public:
  CycleAlerts() { begin_cycle_alerts(); }
  ~CycleAlerts() { finish_cycle_alerts(); }
  CycleAlerts(const CycleAlerts&) = delete;
  CycleAlerts& operator=(const CycleAlerts&) = delete;
};

}  // namespace

CycleEnd run_check_cycle(LNDatabase& database, LNViewFolder& view, LNVFEntry& entry,
                         LNDocument& document, int parallel_checks, CycleFigures* figures,
                         const AlertPolicy& policy, UnstoredResults* unstored, PageRules* rules) {
  if (unstored) unstored->start_cycle();
  platform::clear_console();
  std::cout << std::endl;
  std::cout << "Checking servers at " << banner_time_text(std::time(nullptr)) << std::endl;
  refresh_view(view, kNoOptions);  // opens the file again, which may have been put back meanwhile
  report_file_change(database);
  if (rules && !rules->seeded) seed_page_rules(view, rules);
  if (rules) rules->dependencies.begin_cycle();
  unsigned long count = view_entry_count(view);
  CycleEnd end = CycleEnd::kCompleted;
  ChecksAhead ahead(view, count, parallel_checks);
  std::optional<CycleAlerts> alerts(std::in_place);
  // The parallel cycle's stores go in groups (store_group.h); the one-at-a-time cycle waits
  // on the network at every check, and stores each document on its own.
  std::optional<StoreGroup> group;
  if (parallel_checks > 1) group.emplace(database);
  for (unsigned long index = 0; index < count; ++index) {
    report_ended_alerts();  // the ends of reactions that ran on while the checks went on
    // A monitor that may no longer act (its lease lost or run out) checks no further.
    if (!may_act_now()) throw notes_error::kLeaseNotHeld;
    if (group && (group->due() || !ahead.in_hand(index))) group->end();
    AheadCheck early = ahead.take(index);
    entry = view_entry(view, index);
    bool went_on =
        check_entry(database, entry, document, std::move(early), figures, policy, unstored, rules);
    if (!went_on || platform::stop_requested()) {
      end = CycleEnd::kStopped;
      break;
    }
  }
  if (group) {
    try {
      group->settle(unstored);
    } catch (const StoppedWhileWaiting&) {
      end = CycleEnd::kStopped;
    }
    group.reset();
  }
  if (rules) page_gathered_alerts(database, rules->page_group_min, &rules->group);
  if (rules && end == CycleEnd::kCompleted) rules->dependencies.end_cycle();
  alerts.reset();
  mark_ended_pages(database);  // the pages that ended after their check's store
  if (note_is_open(view)) close_view(view);
  if (unstored) report_unstored(*unstored);
  if (end == CycleEnd::kCompleted) keep_cycle_history(database);
  // Between cycles the monitor holds neither the file nor its log, so that an administrator
  // may copy or move a file over it during the wait.
  release_database_file(database);
  return end;
}

bool wait_for_next_cycle(int interval_seconds) {
  const auto pause = static_cast<std::uint32_t>(interval_seconds * kPauseMsPerSecond);
  for (int i = 0; i < kPausesPerWait; ++i) {
    platform::reap_finished_children();
    if (platform::pause_ms(pause)) return true;
    if (platform::key_pressed()) return true;
  }
  return false;
}
