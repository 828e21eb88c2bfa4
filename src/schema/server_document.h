// The names of the server document's items, its status codes, the view that lists the
// server documents, the names of the alert agents and the message of a server alert, spelled
// exactly as the monitoring database and the alert dispatch hold them. Shared by the reachability
// check, the statistic check, the alert dispatch and the administrator's tool.
#pragma once

namespace item {
// Configuration, kept by the administrator.
constexpr const char* kServer = "server";
constexpr const char* kStatName = "stat_name";
constexpr const char* kStatValue = "stat_value";
constexpr const char* kStatCompare = "stat_compare";
constexpr const char* kAgentEnabled = "agent_enabled";
constexpr const char* kCmdEnabled = "cmd_enabled";
// Written by the monitor.
constexpr const char* kStatus = "status";
constexpr const char* kServerCheckDt = "server_check_dt";
constexpr const char* kServerResponseMs = "server_response_ms";
constexpr const char* kStatResult = "stat_result";
// Written by the monitor only when the alert settings are not at their defaults: what it
// remembers of the server's problems between checks (see alerts/alert_policy.h).
constexpr const char* kCheckedCycles = "checked_cycles";         // number
constexpr const char* kFailedChecks = "failed_checks";           // number
constexpr const char* kServerAlertCycle = "server_alert_cycle";  // number
constexpr const char* kStatAlertNames = "stat_alert_names";      // text list
constexpr const char* kStatAlertCycles = "stat_alert_cycles";    // text list of whole numbers
// Of the alert document.
constexpr const char* kStatAlert = "stat_alert";
constexpr const char* kStatRecovery = "stat_recovery";
constexpr const char* kPageId = "page_id";  // the page's id, as its record keeps it
}  // namespace item

// The environment variable that gives a command file the id of its page.
constexpr const char* kPageIdVariable = "SENTREL_PAGE_ID";

namespace status_code {
constexpr const char* kNotWatched = "0";
constexpr const char* kAnswered = "1";
constexpr const char* kStatisticAlert = "66";
constexpr const char* kNotAnswering = "99";
}  // namespace status_code

// The view of the server documents, in the order they are checked.
constexpr const char* kServersView = "(servers)";

// The agents that the alert dispatch runs, by the names the monitoring database stores them
// under; an agent of any other name is never run.
namespace agent_name {
constexpr const char* kServerAlert = "(Server Alert)";
constexpr const char* kStatisticAlert = "(Statistic Alert)";
constexpr const char* kServerRecovery = "(Server Recovery)";
constexpr const char* kStatisticRecovery = "(Statistic Recovery)";
constexpr const char* kAll[] = {kServerAlert, kStatisticAlert, kServerRecovery, kStatisticRecovery};
}  // namespace agent_name

// The alert message of a server alert; every other message is a statistic alert's.
constexpr const char* kServerAlertMessage = "server";

// The item flags that every item write of the monitor passes.
constexpr unsigned kItemFlags = 8;
