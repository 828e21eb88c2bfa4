// One page for one outage: with page_group_min at N (above 0), the server alerts that a cycle
// raises are gathered as its checks go and paged at its end, as one page for all of them when
// there are at least N (dispatch_group_alert), else one page each, as they would have run.
// Reminders of the next cycles are gathered the same way. A gathered page that could not be
// completed is raised again at its server's next check that still finds the outage.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "alerts/alert_dispatch.h"
#include "notes/notes.h"

struct PageGroup {
  struct Pending {
    AlertAddressee addressee;
    AlertItems extra_items;
  };
  std::vector<Pending> pending;   // this cycle's server alerts, in view order
  std::set<std::string> unpaged;  // servers whose gathered page was not completed

  // Whether the server's last gathered page was not completed (and forgets it): its next
  // check raises the alert again, whatever alert_repeat_cycles says.
  bool take_unpaged(const std::string& server) { return unpaged.erase(server) != 0; }
};

// Pages what `group` gathered in this cycle and empties it: one page when there are at least
// `group_min`, else each one alone. Says on standard error how many servers one page took.
void page_gathered_alerts(LNDatabase database, int group_min, PageGroup* group);
