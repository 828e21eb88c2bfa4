// Which servers stand behind which: a server whose document lists others in "depends_on" is
// reached through them, so when one of them did not answer at its latest check, the server's
// own silence is no news. The monitor holds one board for its whole run, records every check
// on it in view order, and asks it about each server that does not answer as the cycle comes
// to it, so the answer is the same at any parallel_checks. No Notes operation happens here.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

class DependencyBoard {
 public:
  // The outcome of a check of `server`, and the parents its document lists now.
  void record_check(const std::string& server, bool answered,
                    const std::vector<std::string>& parents);
  // What a server document says before this run has checked it: its parents, and whether
  // it answered at its latest check ("status" other than "99"). A server checked already
  // keeps what its check said.
  void seed(const std::string& server, bool answered, const std::vector<std::string>& parents);
  bool knows(const std::string& server) const { return servers_.count(server) != 0; }

  // A cycle over the whole view: the servers it does not record (their documents removed
  // meanwhile) are forgotten at its end, so that a parent taken away holds nobody behind it.
  void begin_cycle() { recorded_.clear(); }
  void end_cycle();

  // The first of `parents` (as `server` lists them) that did not answer at its latest check;
  // empty when none did. A parent that no document has, or one that stands behind `server`
  // itself (a circle), is passed over, and said once in `*problems` for the run (one line
  // each, naming the server and the parent).
  std::string down_parent(const std::string& server, const std::vector<std::string>& parents,
                          std::vector<std::string>* problems);

  // How many servers list `parent` in their "depends_on", as last read.
  int servers_behind(const std::string& parent) const;

 private:
  struct Server {
    bool answered = true;
    std::vector<std::string> parents;
  };
  // Whether `target` is reached from `from` by following parents.
  bool reaches(const std::string& from, const std::string& target) const;
  // Adds `step` to the count behind each parent `server` lists (each once, never itself).
  void count_behind(const std::string& server, const std::vector<std::string>& parents,
                    int step);

  std::map<std::string, Server> servers_;
  // How many servers list each parent, kept as servers_ changes: asked once for each server
  // alert, it must not cost a walk over every server (a million of them at a time).
  std::map<std::string, int> behind_;
  std::set<std::string> reported_;  // "server\nparent" said once already
  std::set<std::string> recorded_;  // recorded since begin_cycle
};

// The problems of a whole set of documents' "depends_on" (server name -> its parents): each
// parent that no document has, and each circle, one line each; empty when there is none.
// sentrel-admin warns with these.
std::vector<std::string> dependency_problems(
    const std::map<std::string, std::vector<std::string>>& parents_of);
