#include "alerts/alert_dispatch.h"

#include <atomic>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "alerts/alert_command.h"
#include "notes/notes_admin.h"
#include "platform/printable.h"
#include "platform/process.h"
#include "schema/server_document.h"

namespace {

std::atomic<unsigned long long> alerts_raised{0};
std::atomic<unsigned long long> alerts_failed{0};

struct AlertKind {
  const char* command_file;
  const char* agent_name;
  const char* message_item;  // the alert document's item for a statistic's message
};

constexpr AlertKind kServerAlertKind = {"serveralert.cmd", agent_name::kServerAlert,
                                        item::kStatAlert};
constexpr AlertKind kStatisticAlertKind = {"statisticalert.cmd", agent_name::kStatisticAlert,
                                           item::kStatAlert};
// The end of a problem that raised an alert, announced by the same two reactions.
constexpr AlertKind kServerRecoveryKind = {"serverrecovery.cmd", agent_name::kServerRecovery,
                                           item::kStatRecovery};
constexpr AlertKind kStatisticRecoveryKind = {"statisticrecovery.cmd",
                                              agent_name::kStatisticRecovery, item::kStatRecovery};

const AlertKind& kind_of(bool statistic, bool recovery) {
  if (recovery) return statistic ? kStatisticRecoveryKind : kServerRecoveryKind;
  return statistic ? kStatisticAlertKind : kServerAlertKind;
}

// A reaction's switch: off when the item is absent, on for every first value but "0" (the
// empty text included).
bool switch_on(const std::optional<std::vector<std::string>>& values) {
  if (!values) return false;
  return values->empty() || compare_text(values->front(), "0", kNoOptions) != 0;
}

// The item's values as a text list read from it gives them; nullopt when it is absent.
std::optional<std::vector<std::string>> texts_of(LNDocument& document, const char* name) {
  LNString item_name = name;
  if (!item_exists(document, item_name)) return std::nullopt;
  ItemValues values = item_values(document, item_name);
  if (values.kind == ItemKind::kText) return std::move(values.texts);
  LNText list;  // a number or a date-time, read as its text
  read_text_item(document, item_name, list);
  std::vector<std::string> texts;
  for (unsigned long i = 0; i < text_count(list); ++i) texts.push_back(text_value(list, i).str());
  return texts;
}

void add_text(LNDocument& document, const char* name, const LNString& value) {
  LNText list;
  append_text(list, value);
  add_item(document, name, list, kItemFlags, kItemAddIfNone, kReserved);
}

// Runs the agent on a fresh alert document that is never stored: what becomes of the alert
// is the agent's affair.
void run_agent_reaction(LNDatabase& database, const AlertKind& kind, const LNString& server,
                        const LNString& message, bool statistic_alert) {
  LNDocument alert;
  create_document(database, alert);
  add_text(alert, item::kServer, server);
  if (statistic_alert) add_text(alert, kind.message_item, message);
  LNAgent agent;
  get_agent(database, kind.agent_name, agent);
  open_agent(agent, kNoOptions);
  run_agent(agent, alert, kRunAgentA, kRunAgentB, kRunAgentC);
  close_agent(agent);
}

// Starts the command file detached with the words of the alert command line. No shell sees
// the line: a server name full of shell syntax reaches the file as plain text.
void run_command_reaction(const AlertKind& kind, const LNString& server, const LNString& message,
                          bool statistic_alert) {
  LNString line = alert_command_line(kind.command_file, server, read_alert_clock(),
                                     statistic_alert ? &message : nullptr);
  std::vector<std::string> words = command_words(line);
  std::vector<std::string> arguments(words.begin() + 1, words.end());
  std::string error;
  if (!platform::start_detached(words[0], arguments, &error)) {
    // The complaint the command interpreter would make; it is no failure of the alert.
    std::cerr << platform::printable(error) << std::endl;
  }
}

// The one line of a failed alert on standard output stays as it always was; beside it, on
// standard error, a second line says why, for whoever reads the service's log.
void report_failure(const std::string& server, const std::string& why) {
  alerts_failed.fetch_add(1, std::memory_order_relaxed);
  std::cout << "alert could not be completed" << std::endl;
  std::cerr << "alert could not be completed"
            << (server.empty() ? "" : " for " + platform::printable(server)) << ": "
            << platform::printable(why) << std::endl;
}

std::string notes_error_text(unsigned long code) {
  char text[1024] = {};
  error_text(code, text, sizeof text, kReserved);
  return text;
}

}  // namespace

AlertCounts alert_counts() {
  return {alerts_raised.load(std::memory_order_relaxed),
          alerts_failed.load(std::memory_order_relaxed)};
}

AlertAddressee alert_addressee(const std::optional<std::vector<std::string>>& server,
                               const std::optional<std::vector<std::string>>& agent_enabled,
                               const std::optional<std::vector<std::string>>& cmd_enabled) {
  AlertAddressee addressee;
  addressee.has_server = server.has_value();
  if (server && !server->empty()) addressee.server = server->front();
  addressee.agent_enabled = switch_on(agent_enabled);
  addressee.cmd_enabled = switch_on(cmd_enabled);
  return addressee;
}

AlertAddressee alert_addressee(LNDocument& document) {
  return alert_addressee(texts_of(document, item::kServer), texts_of(document, item::kAgentEnabled),
                         texts_of(document, item::kCmdEnabled));
}

namespace {

// The alert or recovery `message` for `addressee`: its kind from the message, then the agent
// reaction and the command reaction.
bool dispatch(LNDatabase& database, const AlertAddressee& addressee, const LNString& message,
              bool recovery, bool* completed) {
  std::string server_name;  // for the failure's line, once known
  bool done = false;
  if (completed) *completed = false;
  try {
    bool statistic_alert = compare_text(message, kServerAlertMessage, kNoOptions) != 0;
    const AlertKind& kind = kind_of(statistic_alert, recovery);
    if (!addressee.has_server) return false;
    alerts_raised.fetch_add(1, std::memory_order_relaxed);
    server_name = addressee.server.str();
    if (addressee.agent_enabled && agent_exists(database, kind.agent_name)) {
      run_agent_reaction(database, kind, addressee.server, message, statistic_alert);
    }
    // A failed agent reaction skips the command reaction altogether.
    if (addressee.cmd_enabled) {
      run_command_reaction(kind, addressee.server, message, statistic_alert);
    }
    done = true;
  } catch (unsigned long code) {
    report_failure(server_name, notes_error_text(code));
  } catch (const std::exception& error) {
    report_failure(server_name, error.what());
  } catch (...) {
    report_failure(server_name, "an unknown failure");
  }
  if (completed) *completed = done;
  return true;
}

// The same for a document: its addressee is read first, a failure to read it being the
// alert's failure.
bool dispatch(LNDatabase& database, LNDocument& document, const LNString& message, bool recovery,
              bool* completed) {
  if (completed) *completed = false;
  AlertAddressee addressee;
  try {
    addressee = alert_addressee(document);
  } catch (unsigned long code) {
    report_failure("", notes_error_text(code));
    return true;
  } catch (const std::exception& error) {
    report_failure("", error.what());
    return true;
  }
  return dispatch(database, addressee, message, recovery, completed);
}

}  // namespace

bool dispatch_alert(LNDatabase database, LNDocument document, LNString message,
                    bool* completed) {
  return dispatch(database, document, message, false, completed);
}

bool dispatch_recovery(LNDatabase database, LNDocument document, LNString message,
                       bool* completed) {
  return dispatch(database, document, message, true, completed);
}

bool dispatch_alert(LNDatabase database, const AlertAddressee& addressee, LNString message,
                    bool* completed) {
  return dispatch(database, addressee, message, false, completed);
}

bool dispatch_recovery(LNDatabase database, const AlertAddressee& addressee, LNString message,
                       bool* completed) {
  return dispatch(database, addressee, message, true, completed);
}
