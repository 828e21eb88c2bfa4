#include "alerts/dependencies.h"

#include <algorithm>

void DependencyBoard::record_check(const std::string& server, bool answered,
                                   const std::vector<std::string>& parents) {
  Server& entry = servers_[server];
  entry.answered = answered;
  entry.parents = parents;
  recorded_.insert(server);
}

void DependencyBoard::end_cycle() {
  std::erase_if(servers_, [&](const auto& entry) { return recorded_.count(entry.first) == 0; });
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
      if (down.empty() && !servers_.at(parent).answered) down = parent;
      continue;
    }
    if (reported_.insert(server + '\n' + parent).second) problems->push_back(problem + "; ignored");
  }
  return down;
}

int DependencyBoard::servers_behind(const std::string& parent) const {
  int count = 0;
  for (const auto& [name, entry] : servers_)
    if (name != parent &&
        std::find(entry.parents.begin(), entry.parents.end(), parent) != entry.parents.end())
      ++count;
  return count;
}

std::vector<std::string> dependency_problems(
    const std::map<std::string, std::vector<std::string>>& parents_of) {
  std::vector<std::string> problems;
  DependencyBoard board;
  for (const auto& [server, parents] : parents_of) board.seed(server, true, parents);
  for (const auto& [server, parents] : parents_of) board.down_parent(server, parents, &problems);
  for (std::string& problem : problems)
    problem.erase(problem.size() - std::string("; ignored").size());
  return problems;
}
