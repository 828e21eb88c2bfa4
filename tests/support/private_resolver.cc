#include "support/private_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace testing_support {
namespace {

// A loopback address of its own for the name server (port 53 is fixed by resolv.conf), so
// that tests running at once do not meet.
int bind_name_server(std::string* address, std::string* why) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("no socket: ") + std::strerror(errno);
    return -1;
  }
  for (int attempt = 0; attempt < 250; ++attempt) {
    int second = 1 + (getpid() + attempt) % 250;
    std::string text = "127.53." + std::to_string(second) + ".1";
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    inet_pton(AF_INET, text.c_str(), &where.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
      *address = text;
      return fd;
    }
    if (errno != EADDRINUSE) break;
  }
  *why = std::string("cannot listen on port 53: ") + std::strerror(errno);
  close(fd);
  return -1;
}

// Mounts `file` over `target`, in place of the file of an earlier test of this process.
bool bind_over(const std::string& file, const char* target, std::string* why) {
  umount2(target, MNT_DETACH);  // fails, harmlessly, when nothing of ours is there
  if (mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0) return true;
  *why = std::string("cannot mount over ") + target + ": " + std::strerror(errno);
  return false;
}

// The name asked in a question that starts at `at`; false when it is malformed.
bool read_name(const unsigned char* bytes, std::size_t size, std::size_t* at, std::string* name) {
  name->clear();
  while (*at < size) {
    std::size_t length = bytes[(*at)++];
    if (length == 0) return true;
    if (length > 63 || *at + length > size) return false;
    if (!name->empty()) name->push_back('.');
    for (std::size_t i = 0; i < length; ++i)
      name->push_back(static_cast<char>(std::tolower(bytes[*at + i])));
    *at += length;
  }
  return false;
}

}  // namespace

std::unique_ptr<PrivateResolver> PrivateResolver::make(const TempDir& dir, const Names& names,
                                                       std::string* why) {
  if (geteuid() != 0) {
    *why = "not root: no mount namespace of the test's own";
    return nullptr;
  }
  std::string server;
  int fd = bind_name_server(&server, why);
  if (fd < 0) return nullptr;
  std::string hosts = "127.0.0.1 localhost\n";
  for (const auto& [name, address] : names.hosts) hosts += address + " " + name + "\n";
  dir.write("hosts", hosts);
  dir.write("resolv.conf", "nameserver " + server + "\noptions timeout:30 attempts:1\n");
  dir.write("nsswitch.conf", "hosts: files dns\n");
  static bool unshared = false;  // the namespace is the process's from then on
  if (!unshared && unshare(CLONE_NEWNS) != 0) {
    *why = std::string("no mount namespace: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  unshared = true;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      !bind_over(dir.file("hosts"), "/etc/hosts", why) ||
      !bind_over(dir.file("resolv.conf"), "/etc/resolv.conf", why) ||
      (access("/etc/nsswitch.conf", F_OK) == 0 &&
       !bind_over(dir.file("nsswitch.conf"), "/etc/nsswitch.conf", why))) {
    if (why->empty()) *why = std::string("cannot make mounts private: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<PrivateResolver>(new PrivateResolver(names, fd));
}

PrivateResolver::PrivateResolver(Names names, int socket)
    : names_(std::move(names)), socket_(socket), thread_([this] { serve(); }) {}

PrivateResolver::~PrivateResolver() {
  stopping_ = true;
  thread_.join();
  close(socket_);
}

void PrivateResolver::forget(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_.dns.erase(name);
}

int PrivateResolver::questions(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = questions_.find(name);
  return it == questions_.end() ? 0 : it->second;
}

// Answers each question: an A record for a name of `dns`, no record of another type for it,
// nothing at all for a stalled name, "no such name" for the rest.
void PrivateResolver::serve() {
  unsigned char bytes[1500];
  while (!stopping_) {
    pollfd entry = {socket_, POLLIN, 0};
    if (poll(&entry, 1, 50) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    ssize_t n =
        recvfrom(socket_, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (n < 12) continue;
    std::size_t at = 12;
    std::string name;
    if (!read_name(bytes, static_cast<std::size_t>(n), &at, &name) ||
        at + 4 > static_cast<std::size_t>(n))
      continue;
    int type = bytes[at] << 8 | bytes[at + 1];
    at += 4;  // type and class
    std::string known;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++questions_[name];
      auto found = names_.dns.find(name);
      if (found != names_.dns.end()) known = found->second;
    }
    if (names_.stalled.contains(name)) continue;
    std::vector<unsigned char> answer(bytes, bytes + at);  // the header and the question
    answer[2] = static_cast<unsigned char>(0x80 | (bytes[2] & 0x01));  // a response; RD kept
    answer[3] = 0x80;                                                  // RA, no error
    answer[6] = answer[7] = answer[8] = answer[9] = answer[10] = answer[11] = 0;
    if (known.empty()) {
      answer[3] |= 3;  // no such name
    } else if (type == 1) {
      in_addr address{};
      inet_pton(AF_INET, known.c_str(), &address);
      answer[7] = 1;  // one answer: the name (by a pointer to the question), A, IN, TTL 0
      const unsigned char record[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
      answer.insert(answer.end(), record, record + sizeof record);
      auto* four = reinterpret_cast<const unsigned char*>(&address.s_addr);
      answer.insert(answer.end(), four, four + 4);
    }
    sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer),
           peer_length);
  }
}

}  // namespace testing_support
