/*
 * Runs the real sentrel-web on a free loopback port for the life of a WebProcess, and speaks raw
 * HTTP to it. The constructor forks the program and reads the port from the first line it prints;
 * the destructor stops it and checks that it exited with 0. get() builds a request for
 * http_exchange(), which opens a new connection for it and splits the reply into head, body and
 * status. Trouble with the process is reported as a test failure and not thrown, so the test body
 * carries on.
 */
#include "web_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/testing.h"

namespace web_testing {

WebProcess::WebProcess(const std::string& data, const std::string& database,
                       const std::vector<std::string>& arguments) {
  // The process id and the object's address keep the names apart when several servers, or several
  // test processes, use one directory.
  err_path_ = data + "/sentrel-web." + std::to_string(::getpid()) + "." +
              std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".err";
  std::vector<std::string> argv = {testing_support::bin_path("sentrel-web"), database, "--listen",
                                   "127.0.0.1:0"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  int out[2];
  // With O_CLOEXEC both ends vanish at execv, while the copy that dup2 puts on descriptor 1 stays
  // open.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would ever come; a changed parent id
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::setenv("NOTES_DATA", data.c_str(), 1);
    int null = ::open("/dev/null", O_RDONLY);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    std::vector<char*> raw;
    for (auto& word : argv) raw.push_back(word.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The line may arrive in pieces. The short poll lets the deadline be checked again, and a
  // program that exits early ends the loop by end of file, as the parent's write end is closed.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, 200) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  const auto colon = line.rfind(':');
  if (line.rfind("listening on http://127.0.0.1:", 0) != 0 || colon == std::string::npos) {
    ADD_FAILURE() << "sentrel-web did not start: " << line << err();
    return;
  }
  port_ = std::atoi(line.c_str() + colon + 1);
}

WebProcess::~WebProcess() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // waitpid collects the process only once, so the wait ends on that call and `status` is kept
    // for the check below.
    bool ended = testing_support::wait_until(
        [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10000);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      ADD_FAILURE() << "sentrel-web did not end on SIGTERM";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << err();
    }
  }
  ::unlink(err_path_.c_str());
}

std::string WebProcess::err() const {
  std::ifstream in(err_path_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string HttpReply::header(const std::string& name) const {
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    // Names are compared without regard to case, and the first match wins. A status line such as
    // "HTTP/1.1 200 OK" has no colon and is passed over.
    if (colon == std::string::npos || lower(line.substr(0, colon)) != lower(name)) continue;
    std::size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    return line.substr(start);
  }
  return "";
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpReply http_exchange(int port, const std::string& request) {
  HttpReply reply;
  int fd = connect_loopback(port);
  if (fd < 0) return reply;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;  // the server may answer and close before reading it all
    sent += static_cast<std::size_t>(wrote);
  }
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 200) <= 0) continue;
    char buffer[65536];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    all.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Without a blank line, `end` is npos: everything received becomes the head and the body stays
  // empty.
  const auto end = all.find("\r\n\r\n");
  reply.head = all.substr(0, end);
  if (end != std::string::npos) reply.body = all.substr(end + 4);
  // The code starts at offset 9, after "HTTP/1.1 ". The length check makes sure all three digits
  // have arrived.
  if (all.rfind("HTTP/1.", 0) == 0 && all.size() > 12) reply.status = std::atoi(all.c_str() + 9);
  return reply;
}

// Each line in `headers` must end with "\r\n", since the blank line that closes the request is
// added directly after them.
HttpReply get(int port, const std::string& target, const std::string& headers) {
  return http_exchange(
      port,
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
}

}  // namespace web_testing
