/*
 * Keeps a graph of servers and the parents they list, with a running count of how many servers
 * list each parent. Checks and seeds both enter through record_check, which moves the counts only
 * when a parent list changes. down_parent walks the graph to pass over unknown and circular
 * parents. end_cycle drops servers not recorded since begin_cycle, so the two must enclose a pass
 * over the whole view.
 */
#include "alerts/dependencies.h"

#include <algorithm>

void DependencyBoard::record_check(const std::string& server, bool answered,
                                   const std::vector<std::string>& parents) {
  Server& entry = servers_[server];
  entry.answered = answered;
  if (entry.parents != parents) {
    count_behind(server, entry.parents, -1);
    count_behind(server, parents, +1);
    entry.parents = parents;
  }
  recorded_.insert(server);
}

void DependencyBoard::end_cycle() {
  for (auto it = servers_.begin(); it != servers_.end();) {
    if (recorded_.count(it->first) != 0) {
      ++it;
      continue;
    }
    // Must come before the erase, which destroys the parent list being uncounted.
    count_behind(it->first, it->second.parents, -1);
    it = servers_.erase(it);
  }
}

void DependencyBoard::count_behind(const std::string& server,
                                   const std::vector<std::string>& parents, int step) {
  for (auto parent = parents.begin(); parent != parents.end(); ++parent) {
    // The search covers only the names before this one, so for server C listing A, B, A the second
    // A is skipped and A gains one, not two.
    if (*parent == server || std::find(parents.begin(), parent, *parent) != parent) continue;
    auto counted = behind_.try_emplace(*parent, 0).first;
    counted->second += step;
    if (counted->second == 0) behind_.erase(counted);
  }
}

void DependencyBoard::seed(const std::string& server, bool answered,
                           const std::vector<std::string>& parents) {
  if (knows(server)) return;
  record_check(server, answered, parents);
}

bool DependencyBoard::reaches(const std::string& from, const std::string& target) const {
  std::vector<std::string> todo{from};
  std::set<std::string> seen;
  while (!todo.empty()) {
    std::string at = std::move(todo.back());
    todo.pop_back();
    if (at == target) return true;
    // Without this, a circle that does not include the target would loop forever.
    if (!seen.insert(at).second) continue;
    auto found = servers_.find(at);
    if (found == servers_.end()) continue;
    for (const std::string& parent : found->second.parents) todo.push_back(parent);
  }
  return false;
}

std::string DependencyBoard::down_parent(const std::string& server,
                                         const std::vector<std::string>& parents,
                                         std::vector<std::string>* problems) {
  std::string down;
  for (const std::string& parent : parents) {
    if (parent.empty()) continue;
    std::string problem;
    if (!knows(parent)) {
      problem = server + ": depends_on names " + parent + ", which no server document has";
    } else if (parent == server || reaches(parent, server)) {
      problem = server + ": depends_on names " + parent + ", which stands behind " + server +
                " itself (a circle)";
    } else {
      // The first silent parent is kept, but the loop goes on so that problems with later parents
      // are still reported.
      if (down.empty() && !servers_.at(parent).answered) down = parent;
      continue;
    }
    if (reported_.insert(server + '\n' + parent).second) problems->push_back(problem + "; ignored");
  }
  return down;
}

int DependencyBoard::servers_behind(const std::string& parent) const {
  auto counted = behind_.find(parent);
  return counted == behind_.end() ? 0 : counted->second;
}

std::vector<std::string> dependency_problems(
    const std::map<std::string, std::vector<std::string>>& parents_of) {
  std::vector<std::string> problems;
  DependencyBoard board;
  // All servers are seeded before any is asked about, or a parent later in the map would be
  // reported as having no document.
  for (const auto& [server, parents] : parents_of) board.seed(server, true, parents);
  for (const auto& [server, parents] : parents_of) board.down_parent(server, parents, &problems);
  // Cuts the ending down_parent puts on every line; the two texts must stay the same length.
  for (std::string& problem : problems)
    problem.erase(problem.size() - std::string("; ignored").size());
  return problems;
}
