// The warnings of sentrel-admin: what it stores all the same, but the monitor would not use
// as its writer may think.
#pragma once

#include <string>
#include <vector>

#include "item_syntax.h"

namespace admin {

// What the monitor would make of the statistic lists among `items`: one line for each
// "stat_value" that is not a number (the monitor's statistic check of that server ends
// there) and each "stat_compare" other than ">" and "<" (that statistic never alerts). Each
// list is read up to its first empty value, where the monitor's reading ends. A warning, not
// a refusal: the document is the administrator's.
std::vector<std::string> statistic_warnings(const std::vector<ItemArgument>& items);

// What the monitor would make of an agent of this name: a warning when it is none of the
// agents that the alert dispatch runs (it would never run), naming those.
std::vector<std::string> agent_name_warnings(const std::string& name);

}  // namespace admin
