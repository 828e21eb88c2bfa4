// The relay moves bytes both ways, holds them while frozen with its connections open, and
// cuts every connection; a connection of the Notes layer to PostgreSQL through a frozen
// relay notices the dead path within its bounds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "notes/notes_errors.h"
#include "notes/postgres/connection.h"
#include "support/postgres_cluster.h"
#include "support/tcp_relay.h"
#include "support/testing.h"

namespace {

using testing_support::PostgresCluster;
using testing_support::TcpRelay;

// Echoes every connection to a Unix socket, one connection after the other.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) : path_(path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0)
      throw std::runtime_error("EchoServer: cannot listen on " + path);
    thread_ = std::thread([this] {
      for (int client; (client = accept(listener_, nullptr, nullptr)) >= 0;) {
        char buffer[4096];
        for (ssize_t got; (got = read(client, buffer, sizeof buffer)) > 0;)
          if (write(client, buffer, got) != got) break;
        close(client);
      }
    });
  }
  ~EchoServer() {
    shutdown(listener_, SHUT_RDWR);  // ends the accept
    thread_.join();
    close(listener_);
  }

 private:
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What arrives on `fd` within `timeout_ms`: "" when nothing does, "<end>" at its end.
std::string receive(int fd, int timeout_ms) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, timeout_ms) <= 0) return "";
  char buffer[256];
  ssize_t got = read(fd, buffer, sizeof buffer);
  return got > 0 ? std::string(buffer, got) : "<end>";
}

TEST(TcpRelayTest, RelaysHoldsWhileFrozenAndCuts) {
  testing_support::TempDir directory;
  std::string path = directory.file("echo");
  EchoServer echo(path);
  TcpRelay relay(path);
  ASSERT_GT(relay.port(), 0);

  int client = connect_loopback(relay.port());
  ASSERT_GE(client, 0);
  ASSERT_EQ(write(client, "ping", 4), 4);
  EXPECT_EQ(receive(client, 20000), "ping");
  EXPECT_EQ(relay.accepted(), 1u);
  EXPECT_EQ(relay.open_connections(), 1u);

  // Frozen: what is sent stays in the relay (nothing may arrive however long one waits, so
  // this wait races nothing) and the connection stays open; thawed, it arrives.
  relay.freeze();
  ASSERT_EQ(write(client, "held", 4), 4);
  EXPECT_EQ(receive(client, 500), "");
  EXPECT_EQ(relay.open_connections(), 1u);
  relay.thaw();
  EXPECT_EQ(receive(client, 20000), "held");

  // Cut: the client sees its connection end; a new one is relayed as before, and one made
  // while frozen waits for the thaw.
  relay.cut();
  EXPECT_EQ(receive(client, 20000), "<end>");
  EXPECT_EQ(relay.open_connections(), 0u);
  close(client);
  relay.freeze();
  client = connect_loopback(relay.port());  // the system completes the handshake
  ASSERT_GE(client, 0);
  ASSERT_EQ(write(client, "late", 4), 4);
  EXPECT_EQ(receive(client, 500), "");
  EXPECT_EQ(relay.accepted(), 1u);
  relay.thaw();
  EXPECT_EQ(receive(client, 20000), "late");
  EXPECT_EQ(relay.accepted(), 2u);
  close(client);
  EXPECT_TRUE(testing_support::wait_until([&] { return relay.open_connections() == 0; }));
}

TEST(TcpRelayTest, UnreachableTargetClosesTheClientsConnection) {
  testing_support::TempDir directory;
  TcpRelay relay(directory.file("nothing-listens"));
  int client = connect_loopback(relay.port());
  ASSERT_GE(client, 0);
  EXPECT_EQ(receive(client, 20000), "<end>");
  close(client);
}

// The Notes layer's connection, with its keepalives and tcp_user_timeout, to a PostgreSQL
// server on TCP through the relay.
class FrozenPathTest : public ::testing::Test {
 protected:
  FrozenPathTest()
      : cluster_(PostgresCluster::Options{.tcp = true, .replication = false}),
        relay_("127.0.0.1:" + std::to_string(cluster_.port())) {}

  notes_postgres::ConnectionOptions options(int timeout_ms) const {
    notes_postgres::ConnectionOptions options;
    options.conninfo = "host=127.0.0.1 port=" + std::to_string(relay_.port()) +
                       " user=sentrel dbname=postgres";
    options.label = "monitor.db";
    options.timeout_ms = timeout_ms;
    options.dead_path_ms = kDeadPathMs;
    return options;
  }

  // The milliseconds that `statement` took to fail with kDatabaseUnreachable on a frozen
  // path; -1 when it did not fail so.
  static std::int64_t failing(const std::function<void()>& statement) {
    auto start = std::chrono::steady_clock::now();
    try {
      statement();
    } catch (unsigned long code) {
      if (code != notes_error::kDatabaseUnreachable) return -1;
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
          .count();
    }
    return -1;
  }

  static constexpr int kDeadPathMs = 2000;
  PostgresCluster cluster_;
  TcpRelay relay_;
};

TEST_F(FrozenPathTest, ConnectionSettingsReachTheSocket) {
  notes_postgres::Connection connection(options(5000));
  connection.connect();
  EXPECT_EQ(connection.setting("keepalives"), "1");
  EXPECT_EQ(connection.setting("tcp_user_timeout"), std::to_string(kDeadPathMs));
  EXPECT_EQ(connection.exec("SELECT inet_server_addr()::text").text(0, 0), "127.0.0.1/32");
}

TEST_F(FrozenPathTest, StatementOnAFrozenPathFailsWithinTheConnectionsBound) {
  notes_postgres::Connection connection(options(3000));
  EXPECT_EQ(connection.exec("SELECT 1").text(0, 0), "1");
  relay_.freeze();
  // A small statement is taken in by the relay's side of the path, keepalive probes are
  // answered there: the connection's own bound on an answer notices the dead path.
  std::int64_t took = failing([&] { connection.exec("SELECT 2"); });
  EXPECT_GE(took, 3000);
  EXPECT_LT(took, 30000);
  EXPECT_FALSE(connection.connected());
  relay_.thaw();
  EXPECT_EQ(connection.exec("SELECT 3").text(0, 0), "3");
}

TEST_F(FrozenPathTest, DataThatCannotLeaveIsNoticedByTcpUserTimeout) {
  // Linux bounds a window that stays shut by tcp_user_timeout from 5.11 on.
  utsname system{};
  int major = 0, minor = 0;
  if (uname(&system) == 0 && std::sscanf(system.release, "%d.%d", &major, &minor) == 2 &&
      (major < 5 || (major == 5 && minor < 11)))
    GTEST_SKIP() << "Linux " << system.release << " keeps a shut window open past tcp_user_timeout";
  // A bound far past tcp_user_timeout: the system, not the connection's bound, ends it.
  notes_postgres::Connection connection(options(60000));
  EXPECT_EQ(connection.exec("SELECT 1").text(0, 0), "1");
  relay_.freeze();
  // More than the relay's window and both systems' buffers can take in.
  std::string large(16 << 20, 'x');
  std::int64_t took =
      failing([&] { connection.exec("SELECT length($1)", {std::string_view(large)}); });
  EXPECT_GE(took, kDeadPathMs - 100);
  EXPECT_LT(took, 45000);
  EXPECT_FALSE(connection.connected());
  EXPECT_EQ(relay_.open_connections(), 1u);  // the relay cut nothing
  relay_.thaw();
  EXPECT_EQ(connection.exec("SELECT 3").text(0, 0), "3");
}

}  // namespace

namespace {

// A multi-host string whose first host answers nothing (its path frozen): each host has its
// share of the connect's bound, so the second is reached within it, and the first's failure
// does not spend the time of the next try.
TEST_F(FrozenPathTest, AMultiHostStringReachesTheSecondHostPastAFrozenFirst) {
  notes_postgres::ConnectionOptions multi = options(2000);
  multi.conninfo = "host=127.0.0.1," + cluster_.socket_directory() + " port=" +
                   std::to_string(relay_.port()) + "," + std::to_string(cluster_.port()) +
                   " user=sentrel dbname=postgres target_session_attrs=read-write";
  relay_.freeze();
  notes_postgres::Connection connection(multi);
  auto start = std::chrono::steady_clock::now();
  ASSERT_NO_THROW(connection.connect());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
  EXPECT_LT(took, 2000 + 1000);  // within the bound, with room for a loaded machine
  EXPECT_EQ(connection.exec("SELECT inet_server_addr() IS NULL").text(0, 0), "t")
      << "the second host, over its Unix socket";
}

}  // namespace
