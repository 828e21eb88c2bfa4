// The real sentrel under a real file-size limit (RLIMIT_FSIZE, as `ulimit -f` or a unit's
// LimitFSIZE= sets it) that the monitoring database grows past: the monitor is not killed by
// SIGXFSZ; it keeps the results it could not store, says why in one line, and stores them once
// the limit is raised.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "notes/notes.h"
#include "notes/notes_admin.h"
#include "support/server_documents.h"
#include "support/testing.h"

namespace {

using testing_support::NotesSim;
using testing_support::TempDir;
using testing_support::wait_until;

constexpr int kServers = 20;

std::string server_name(int i) { return "mail" + std::to_string(10 + i); }

// How many of the documents `ids` hold the results of a check; -1 when the database cannot
// be read now.
int checked_documents(const TempDir& data, const std::vector<std::int64_t>& ids) {
  int checked = 0;
  try {
    testing_support::with_database(data.path(), "monitor.db", [&](LNDatabase& db) {
      for (std::int64_t id : ids) {
        LNDocument document;
        open_document_by_id(db, id, document);
        if (item_exists(document, "server_check_dt")) ++checked;
      }
    });
  } catch (unsigned long code) {
    ADD_FAILURE() << "Notes error 0x" << std::hex << code;
    return -1;
  }
  return checked;
}

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(FileSizeLimitMonitorTest, ResultsPastTheLimitAreKeptSaidAndStoredOnceItIsRaised) {
  TempDir data;
  std::string farm = "{\"servers\": {";
  for (int i = 0; i < kServers; ++i)
    farm += (i ? ", \"" : "\"") + server_name(i) + R"(": {"stats": {"Mem.Free": "42"}})";
  NotesSim sim(data.file("farm.json"), farm + "}}");
  // One check at a time, so that each document is a store of its own: the parallel cycle's
  // grouped stores put a cycle's twenty in less room than the limit below leaves.
  data.write("notes.conf", "parallel_checks = 1\n[connections]\n* = " + sim.address() + "\n");
  testing_support::run_admin(data.path(), {"init", "monitor.db"});
  std::vector<std::int64_t> ids;
  testing_support::with_database(data.path(), "monitor.db", [&](LNDatabase& db) {
    for (int i = 0; i < kServers; ++i)
      ids.push_back(testing_support::add_server_document(db, {{"server", server_name(i)},
                                                              {"stat_name", "Mem.Free"},
                                                              {"stat_value", "10"},
                                                              {"stat_compare", "<"}}));
  });
  struct stat info {};
  ASSERT_EQ(stat(data.file("monitor.db").c_str(), &info), 0);
  // Room in the write-ahead log for a few stores, not for a cycle's twenty.
  pid_t pid = testing_support::start_monitor(data, "monitor.db", info.st_size + 20000);
  ASSERT_GT(pid, 0);
  const std::string said = "File too large (the file-size limit, ulimit -f)";
  int status = 0;
  bool ended = false;
  auto running = [&] {
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    return !ended;
  };
  EXPECT_TRUE(wait_until([&] {
    return !running() || data.read("err.txt").find(said) != std::string::npos;
  })) << data.read("err.txt");
  ASSERT_TRUE(running()) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                         << "\n"
                         << data.read("out.txt") << data.read("err.txt");
  std::string err = data.read("err.txt");
  EXPECT_NE(err.find("could not be stored in this cycle"), std::string::npos) << err;
  EXPECT_LT(checked_documents(data, ids), kServers) << "the limit stopped no store";

  struct rlimit now {};
  getrlimit(RLIMIT_FSIZE, &now);
  struct rlimit raised = {now.rlim_max, now.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &raised, nullptr), 0);
  EXPECT_TRUE(
      wait_until([&] { return !running() || checked_documents(data, ids) == kServers; }, 30000))
      << data.read("err.txt");
  ASSERT_TRUE(running()) << data.read("out.txt") << data.read("err.txt");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << data.read("out.txt");
  // One line a cycle at most, never one a server.
  err = data.read("err.txt");
  EXPECT_LE(count_of(err, said), count_of(data.read("out.txt"), "Checking servers at ")) << err;
  EXPECT_EQ(data.read("out.txt").find("Notes error"), std::string::npos) << data.read("out.txt");
}

}  // namespace
