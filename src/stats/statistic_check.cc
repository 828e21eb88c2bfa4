#include "stats/statistic_check.h"

#include <exception>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "alerts/alert_dispatch.h"
#include "platform/printable.h"
#include "platform/stop_signals.h"
#include "platform/thread_annotations.h"
#include "schema/server_document.h"
#include "stats/number_text.h"
#include "stats/reply_parser.h"

namespace {

// Reads the item `name` into `list`; false when the document has no such item.
bool read_required(LNDocument& document, const char* name, LNText& list) {
  if (!item_exists(document, name)) return false;
  read_text_item(document, name, list);
  return true;
}

// The list that the values of this run are recorded in. A document that never had
// "stat_result" gets it here, holding one empty value like the reset that follows.
LNText result_list(LNDocument& document) {
  LNText results;
  if (!item_exists(document, item::kStatResult)) {
    LNText fresh;
    append_text(fresh, "");
    add_item(document, item::kStatResult, fresh, kItemFlags, kItemAddIfNone, kReserved);
  }
  // Read after adding: add_item copies the fresh list's values, and only a list read from the
  // document is bound to its item.
  read_text_item(document, item::kStatResult, results);
  return results;
}

// A statistic's value read beside its target: named fields, since both are numbers.
struct Reading {
  double current;
  double target;
};

bool beyond_target(const LNString& comparison, Reading reading) {
  if (compare_text(comparison, ">", kNoOptions) == 0) return reading.current > reading.target;
  if (compare_text(comparison, "<", kNoOptions) == 0) return reading.current < reading.target;
  return false;  // any other comparison records the value and never alerts
}

// What the alert policy decided for statistic `name`, done: its alert (one that could not be
// completed is not counted as raised), its recovery, or the line of an alert held back.
void react(const LNString& name, bool beyond, const AlertPolicy& policy, ProblemMemory* memory,
           LNDatabase& database, const AlertAddressee& addressee, const LNString& message) {
  ProblemMemory before = *memory;
  switch (decide_statistic(policy, name.str(), beyond, memory)) {
    case AlertDecision::kAlert: {
      bool completed = false;
      dispatch_alert(database, addressee, message, &completed);
      if (!completed) statistic_alert_not_completed(name.str(), before, memory);
      break;
    }
    case AlertDecision::kRecovery:
      std::cout << "    ** STATISTIC RECOVERY **" << std::endl;
      dispatch_recovery(database, addressee, message);
      break;
    case AlertDecision::kWaiting:
    case AlertDecision::kRaisedAlready:
      std::cout << kRaisedAlreadyLine << std::endl;
      break;
    case AlertDecision::kNone:
      break;
  }
}

// Thrown to end the check when a stop signal arrived: the failure path does the rest.
struct StopDuringCheck {};

// Thrown to end the check at a statistic the check cannot compare, with the reason.
struct CannotCompare {
  std::string why;
};

// Text of the document or of a server's reply, fit for one line of a log: escaped as
// platform::printable does, and a long text cut at a character's start.
std::string printable(const std::string& text) {
  constexpr std::size_t kLongest = 80;
  if (text.size() <= kLongest) return platform::printable(text);
  std::size_t cut = kLongest;
  while (cut > kLongest - 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return platform::printable(std::string_view(text).substr(0, cut)) + "...";
}

// The statistics that their server said it does not know (a reply without a value), by
// server and statistic name, remembered for the run so that the start and the end of each
// are said once on standard error, not at every cycle.
class UnknownStatistics {
 public:
  // A reply without a value to `name`: said when it starts.
  void unknown(const std::string& server, const std::string& name, const std::string& reply)
      EXCLUDES(mutex_) {
    {
      platform::MutexLock lock(mutex_);
      if (!unknown_.emplace(server, name).second) return;
    }
    std::string answer = reply;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    std::cerr << printable(server) << ": statistic " << printable(name)
              << " is unknown to the server (it answered \"" << printable(answer)
              << "\"); recorded as an empty value until it is known" << std::endl;
  }
  // A reply with a value to `name`: said when it ends an unknown spell.
  void known(const std::string& server, const std::string& name) EXCLUDES(mutex_) {
    {
      platform::MutexLock lock(mutex_);
      if (unknown_.erase({server, name}) == 0) return;
    }
    std::cerr << printable(server) << ": statistic " << printable(name)
              << " is known to the server again" << std::endl;
  }
  // Forgets the statistics of `server` that its list no longer holds.
  void keep_only(const std::string& server, const std::vector<ListedStatistic>& listed)
      EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    for (auto it = unknown_.lower_bound({server, ""});
         it != unknown_.end() && it->first == server;) {
      bool still_listed = false;
      for (const ListedStatistic& statistic : listed) still_listed |= statistic.name == it->second;
      it = still_listed ? std::next(it) : unknown_.erase(it);
    }
  }

 private:
  platform::Mutex mutex_;
  std::set<std::pair<std::string, std::string>> unknown_ GUARDED_BY(mutex_);
};

UnknownStatistics& unknown_statistics() {
  static UnknownStatistics* statistics = new UnknownStatistics;  // lives to the process's end
  return *statistics;
}

std::string notes_error_text(unsigned long code) {
  char text[1024] = {};
  error_text(code, text, sizeof text, kReserved);
  return text;
}

// The value of `text` as a number, or false when it is none.
bool read_number(const LNString& text, double* number) {
  try {
    *number = text_to_number(text, kNoOptions);
    return true;
  } catch (unsigned long) {
    return false;
  }
}

// The end of a check that failed: the fixed line on the console and, beside it on standard
// error, which server, which statistic (null: none was under check) and why, and how many
// statistics after it went unread this cycle.
void report_failure(const LNString& server, const ListedStatistic* statistic, std::size_t unread,
                    const std::string& why) {
  std::cout << "statistic could not be checked" << std::endl;
  std::string line = "statistic could not be checked for " + printable(server.str()) + ": ";
  if (statistic) line += printable(statistic->name) + ": ";
  line += why;
  if (unread == 1) line += "; the 1 statistic after it was not read";
  if (unread > 1) line += "; the " + std::to_string(unread) + " statistics after it were not read";
  std::cerr << platform::printable(line) << std::endl;
}

std::vector<std::string> strings_of(const LNText& list) {
  std::vector<std::string> values;
  for (unsigned long i = 0; i < text_count(list); ++i) values.push_back(text_value(list, i).str());
  return values;
}

}  // namespace

std::vector<ListedStatistic> listed_statistic_entries(const StatisticLists& lists,
                                                      bool has_status) {
  std::vector<ListedStatistic> listed;
  if (!lists.names || !lists.targets || !lists.comparisons || !has_status) return listed;
  // "stat_name" or "stat_compare" may be shorter than "stat_value": past their end a value
  // reads as the empty text, which ends the list there like an empty value.
  auto at = [](const std::vector<std::string>& list, std::size_t i) {
    return i < list.size() ? list[i] : std::string();
  };
  for (std::size_t i = 0; i < lists.targets->size(); ++i) {
    ListedStatistic statistic{at(*lists.names, i), at(*lists.targets, i),
                              at(*lists.comparisons, i)};
    if (statistic.name.empty() || statistic.target.empty() || statistic.comparison.empty()) break;
    listed.push_back(std::move(statistic));
  }
  return listed;
}

std::vector<std::string> listed_statistics(const StatisticLists& lists, bool has_status) {
  std::vector<std::string> names;
  for (ListedStatistic& statistic : listed_statistic_entries(lists, has_status))
    names.push_back(std::move(statistic.name));
  return names;
}

LNString statistic_command(const std::string& name) { return "show stat " + name; }

std::vector<LNString> statistic_commands(const StatisticLists& lists, bool has_status) {
  std::vector<LNString> commands;
  for (const ListedStatistic& statistic : listed_statistic_entries(lists, has_status))
    commands.push_back(statistic_command(statistic.name));
  return commands;
}

bool statistic_goes_on(const StatisticTarget& target, const LNString& reply) {
  LNString value;
  if (!reply_value(reply, &value)) return true;
  double number = 0;
  return read_number(target.text, &number) && read_number(value, &number);
}

StatisticReading read_statistic(const ListedStatistic& statistic, const LNString& reply) {
  StatisticReading reading;
  LNString value_text;
  if (!reply_value(reply, &value_text)) return reading;  // nothing to show or compare
  reading.kind = StatisticReading::Kind::kCannotCompare;
  if (!read_number(statistic.target, &reading.target)) {
    reading.why = "its target (stat_value) \"" + printable(statistic.target) + "\" is not a number";
    return reading;
  }
  if (!read_number(value_text, &reading.current)) {
    reading.why =
        "the value the server gave, \"" + printable(value_text.str()) + "\", is not a number";
    return reading;
  }
  reading.kind = StatisticReading::Kind::kValue;
  reading.beyond =
      beyond_target(statistic.comparison, {.current = reading.current, .target = reading.target});
  return reading;
}

StatisticRun check_listed_statistics(const LNString& server, LNDatabase database,
                                     const AlertAddressee& addressee,
                                     const std::vector<ListedStatistic>& listed,
                                     ServerExchanges exchanges, const AlertPolicy& policy,
                                     ProblemMemory* memory) {
  ProblemMemory unused;  // the default policy remembers nothing
  if (!memory) memory = &unused;
  StatisticRun run;
  run.results.emplace_back();   // the empty first value
  std::size_t under_check = 0;  // the index in `listed` of the statistic in hand
  // The statistic a failure names, and how many after it go unread.
  auto failing = [&]() -> const ListedStatistic* {
    return under_check < listed.size() ? &listed[under_check] : nullptr;
  };
  auto unread = [&]() -> std::size_t {
    return under_check < listed.size() ? listed.size() - under_check - 1 : 0;
  };
  unknown_statistics().keep_only(server.str(), listed);
  try {
    LNString reply;
    for (; under_check < listed.size(); ++under_check) {
      const ListedStatistic& statistic = listed[under_check];
      if (platform::stop_requested()) throw StopDuringCheck{};
      exchanges.console(server, under_check, statistic_command(statistic.name), reply);
      StatisticReading reading = read_statistic(statistic, reply);
      if (reading.kind == StatisticReading::Kind::kNoValue) {
        // The server does not know it: an empty value, nothing to show or compare.
        unknown_statistics().unknown(server.str(), statistic.name, reply.str());
        run.results.emplace_back();
        continue;
      }
      unknown_statistics().known(server.str(), statistic.name);
      if (reading.kind == StatisticReading::Kind::kCannotCompare)
        throw CannotCompare{std::move(reading.why)};

      LNString name = statistic.name;
      std::cout << "    statistic " << platform::printable(statistic.name) << " "
                << general_number_text(reading.current) << " [target "
                << platform::printable(statistic.comparison) << " "
                << general_number_text(reading.target) << "]";
      LNString message = name + " is " + integer_text(reading.current);
      if (reading.beyond) {
        run.alerted = true;
        std::cout << " ** STATISTIC ALERT **" << std::endl;
      } else {
        std::cout << std::endl;
      }
      react(name, reading.beyond, policy, memory, database, addressee, message);
      run.results.push_back(integer_text(reading.current));
    }
    run.finished = true;
    return run;
  }
  // The values recorded so far stay; "66" is only written by a run that came to its end.
  catch (const StopDuringCheck&) {
    report_failure(server, failing(), unread(), "not read, since the monitor is stopping");
  } catch (const CannotCompare& failure) {
    report_failure(server, failing(), unread(), failure.why);
  } catch (unsigned long code) {
    report_failure(server, failing(), unread(), notes_error_text(code));
  } catch (const std::exception& error) {
    report_failure(server, failing(), unread(), error.what());
  } catch (...) {
    report_failure(server, failing(), unread(), "an unknown failure");
  }
  return run;
}

bool check_statistics(LNString server, LNDatabase database, LNDocument document,
                      ServerExchanges exchanges, const AlertPolicy& policy, ProblemMemory* memory) {
  std::vector<ListedStatistic> listed;
  AlertAddressee addressee;
  LNText results, status;
  try {
    LNText names, targets, comparisons;
    if (!read_required(document, item::kStatName, names)) return false;
    if (!read_required(document, item::kStatValue, targets)) return false;
    if (!read_required(document, item::kStatCompare, comparisons)) return false;
    results = result_list(document);
    if (!read_required(document, item::kStatus, status)) return false;
    listed = listed_statistic_entries(
        StatisticLists{strings_of(names), strings_of(targets), strings_of(comparisons)}, true);
    addressee = alert_addressee(document);
  } catch (unsigned long code) {
    report_failure(server, nullptr, 0, notes_error_text(code));
    return false;
  } catch (const std::exception& error) {
    report_failure(server, nullptr, 0, error.what());
    return false;
  }
  StatisticRun run =
      check_listed_statistics(server, database, addressee, listed, exchanges, policy, memory);
  try {
    set_text(results, run.results[0], kSetTextFlags);
    for (std::size_t i = 1; i < run.results.size(); ++i) append_text(results, run.results[i]);
    if (run.finished && run.alerted) set_text(status, status_code::kStatisticAlert, kSetTextFlags);
  } catch (unsigned long code) {
    report_failure(server, nullptr, 0, notes_error_text(code));
  }
  return run.alerted;
}
