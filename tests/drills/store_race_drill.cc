// An administrator sets "status" to "0" with sentrel-admin while a monitor's store of the same
// document is in flight: a process stores the document as the monitor does, over and over
// (read, set "status" and "stat_result", a short wait standing for the server's check,
// store), and every round the administrator's "0" must be what the file holds once that
// process has stored again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>

#include "drills/drill_support.h"
#include "notes/notes_admin.h"

namespace {

using testing_support::TempDir;

struct Shared {
  std::atomic<long> stores{0};  // the monitor's passes over the document
  std::atomic<long> kept{0};    // stores that kept another writer's "status"
  std::atomic<bool> stop{false};
};

// The monitor's part, in a child process: its own connection, the layer's stores.
[[noreturn]] void store_like_the_monitor(Shared* shared, std::int64_t id, unsigned seed) {
  std::minstd_rand random(seed);
  try {
    LNDatabase db;
    find_database("monitor.db", "", db);
    open_database(db);
    while (!shared->stop) {
      LNDocument doc;
      open_document_by_id(db, id, doc);
      LNText status;
      read_text_item(doc, "status", status);
      if (text_value(status, 0).str() != "0") {  // "0": not watched, as the monitor skips it
        set_text(status, "99", kSetTextFlags);
        LNText result;
        read_text_item(doc, "stat_result", result);
        set_text(result, "", kSetTextFlags);
        append_text(result, LNString::from_integer(static_cast<long long>(random() % 1000)));
        usleep(random() % 3000);
        store_document(doc, kNoOptions);
        if (text_value(status, 0).str() == "0") ++shared->kept;
      }
      ++shared->stores;
      usleep(200);
    }
    close_database(db);
  } catch (unsigned long code) {
    std::fprintf(stderr, "store failed: 0x%lX\n", code);
    _exit(1);
  }
  _exit(0);
}

TEST(StoreRaceDrill, TheAdministratorsStatusStandsAgainstAMonitorStoringMeanwhile) {
  TempDir dir;
  drills::Layer layer(dir.path());
  std::int64_t id = layer.add_before("mail1");
  void* memory =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* shared = new (memory) Shared;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) store_like_the_monitor(shared, id, drills::drill_seed());

  auto admin = [&](const std::string& status) {
    return testing_support::run_command({testing_support::bin_path("sentrel-admin"), "set",
                                         "monitor.db", std::to_string(id), "status=" + status},
                                        "", {{"NOTES_DATA", dir.path()}}, 30000);
  };
  // Waits until the child has passed over the document `passes` more times: any store of a
  // document it read before is then done.
  auto passes = [&](long more) {
    long target = shared->stores + more;
    return testing_support::wait_until([&] { return shared->stores >= target; }, 30000);
  };
  const int rounds = drills::scaled(300);
  int lost = 0;
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    auto result = admin("0");
    if (result.status != 0) {
      if (++failed <= 3) ADD_FAILURE() << "round " << round << ": " << result.err;
      continue;
    }
    ASSERT_TRUE(passes(2)) << "the storing process stopped";
    std::string status = layer.text(id, "status");
    if (status != "0" && ++lost <= 5)
      ADD_FAILURE() << "round " << round << ": status is \"" << status << "\"";
    ASSERT_EQ(admin("1").status, 0);
    ASSERT_TRUE(passes(1));
  }
  shared->stop = true;
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the storing process failed";
  EXPECT_EQ(lost, 0) << "administrator's values lost";
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(drills::integrity_check(layer.path()), "ok");
  std::printf("[ drill    ] %d rounds, %ld stores kept the administrator's value, losses: %d\n",
              rounds, shared->kept.load(), lost);
  shared->~Shared();
  munmap(memory, sizeof(Shared));
}

}  // namespace
