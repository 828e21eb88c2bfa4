// Host names of a test's own: in a mount namespace of this process, /etc/hosts,
// /etc/resolv.conf and /etc/nsswitch.conf are replaced by files of the test, and the name
// server they name is a small one on loopback run by the test. What the process starts from
// then on (sentrel, notes-sim) sees the same. Needs root (a mount namespace and port 53);
// a test without it skips.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/testing.h"

namespace testing_support {

class PrivateResolver {
 public:
  struct Names {
    std::map<std::string, std::string> hosts;  // name -> IPv4 address, in /etc/hosts
    std::map<std::string, std::string> dns;    // name -> IPv4 address, from the name server
    std::set<std::string> stalled;             // names the name server never answers
    // Every other name gets "no such name" from the name server at once.
  };

  // Null, with *why set, when the process cannot have names of its own (not root, or no
  // mount namespace here). Call it before any thread or lookup of the test starts.
  static std::unique_ptr<PrivateResolver> make(const TempDir& dir, const Names& names,
                                               std::string* why);
  ~PrivateResolver();
  PrivateResolver(const PrivateResolver&) = delete;
  PrivateResolver& operator=(const PrivateResolver&) = delete;

  // The questions the name server had about `name` so far (of any record type).
  int questions(const std::string& name) const;
  // From now on the name server knows `name` no more (a name that stops resolving).
  void forget(const std::string& name);

 private:
  PrivateResolver(Names names, int socket);
  void serve();

  Names names_;  // its `dns` guarded by `mutex_`
  int socket_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, int> questions_;  // guarded by `mutex_`
  std::thread thread_;
};

}  // namespace testing_support
