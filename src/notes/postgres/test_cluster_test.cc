// The tests' throw-away cluster leaves nothing behind, however its process ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>

#include "support/postgres_cluster.h"
#include "support/testing.h"

namespace {

using testing_support::PostgresCluster;
using testing_support::process_gone;

// The server's process id, from the data directory.
pid_t postmaster_of(const PostgresCluster& cluster) {
  // The first line of postmaster.pid is the server's process id, so one extraction is enough. If
  // the file can't be read, the result is 0, which both tests reject before they wait on the
  // process.
  std::ifstream pid_file(cluster.data_directory() + "/postmaster.pid");
  pid_t pid = 0;
  pid_file >> pid;
  return pid;
}

TEST(TestClusterTest, IsGoneWhenItsOwnerEnds) {
  std::string directory;
  pid_t postmaster = 0;
  {
    PostgresCluster cluster;
    // Copied out of the block because the checks after it run once the cluster has been destroyed.
    directory = cluster.directory();
    postmaster = postmaster_of(cluster);
    ASSERT_GT(postmaster, 0);
    EXPECT_TRUE(std::filesystem::exists(cluster.socket_directory() + "/.s.PGSQL.5432"));
    // No TCP: the server listens on nothing else.
    std::ifstream conf(cluster.data_directory() + "/postgresql.conf");
    std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
    // The leading line feed ties the match to the start of a line, so a commented-out
    // "#listen_addresses = ''" does not pass.
    EXPECT_NE(text.find("\nlisten_addresses = ''\n"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
  EXPECT_TRUE(testing_support::wait_until([&] { return process_gone(postmaster); }));
}

TEST(TestClusterTest, IsGoneWhenItsOwnerIsKilled) {
  std::string line = testing_support::made_by_killed_owner([] {
    PostgresCluster* cluster = new PostgresCluster;  // never destroyed: killed first
    return cluster->directory() + " " + std::to_string(postmaster_of(*cluster));
  });
  // The child's line is the directory, a space and the process id: "/tmp/c1 4242" gives "/tmp/c1"
  // and 4242. The split is at the first space, so the directory must hold none.
  size_t space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << "the child made no cluster";
  std::string directory = line.substr(0, space);
  pid_t postmaster = std::stoi(line.substr(space + 1));
  ASSERT_GT(postmaster, 0);
  // No destructor ran in the killed owner, so the removal is waited for here, not expected at
  // once.
  EXPECT_TRUE(testing_support::wait_until([&] { return !std::filesystem::exists(directory); }));
  EXPECT_TRUE(testing_support::wait_until([&] { return process_gone(postmaster); }));
}

}  // namespace
