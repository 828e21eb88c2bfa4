/*
 * Empties the cycle's gathered alerts and dispatches them together or singly, noting the servers
 * whose page did not complete so that take_unpaged can find them later.
 */
#include "alerts/page_groups.h"

#include <iostream>

#include "platform/printable.h"
#include "schema/server_document.h"

void page_gathered_alerts(LNDatabase database, int group_min, PageGroup* group) {
  // Taken out before any dispatch, so the group is already empty if one throws; clear() is needed
  // because a moved-from vector's content is unspecified.
  std::vector<PageGroup::Pending> pending = std::move(group->pending);
  group->pending.clear();
  if (pending.empty()) return;
  if (group_min > 0 && static_cast<int>(pending.size()) >= group_min) {
    std::vector<AlertAddressee> addressees;
    for (const PageGroup::Pending& page : pending) addressees.push_back(page.addressee);
    bool completed = false;
    dispatch_group_alert(database, addressees, &completed);
    std::cerr << "one page for the server alerts of " << pending.size() << " servers ("
              << platform::printable(pending.front().addressee.server.str())
              << " and others): page_group_min is " << group_min << std::endl;
    // One flag answers for the whole group page, so a failure marks every server in it.
    if (!completed)
      for (const PageGroup::Pending& page : pending)
        group->unpaged.insert(page.addressee.server.str());
    return;
  }
  for (const PageGroup::Pending& page : pending) {
    bool completed = false;
    dispatch_alert(database, page.addressee, kServerAlertMessage, &completed, page.extra_items);
    if (!completed) group->unpaged.insert(page.addressee.server.str());
  }
}
