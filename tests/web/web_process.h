// The real sentrel-web for a test: started on a database of a temporary data directory,
// listening on a free loopback port, stopped with SIGTERM at the end of the scope; and a
// raw HTTP client that sends exactly the bytes a case asks for.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace web_testing {

class WebProcess {
 public:
  // Runs sentrel-web DB --listen 127.0.0.1:0 ARGUMENTS... with NOTES_DATA=data, and waits
  // (at most 20 s) for its "listening on" line. A test failure when it does not come.
  WebProcess(const std::string& data, const std::string& database,
             const std::vector<std::string>& arguments = {});
  ~WebProcess();
  WebProcess(const WebProcess&) = delete;
  WebProcess& operator=(const WebProcess&) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // What it wrote to standard error so far.
  std::string err() const;

 private:
  std::string err_path_;
  pid_t pid_ = -1;
  int port_ = 0;
};

struct HttpReply {
  int status = 0;    // 0: no status line came
  std::string head;  // the status line and headers
  std::string body;
  // The value of a header (its name in any case); empty when absent.
  std::string header(const std::string& name) const;
};

// A TCP connection to 127.0.0.1:port; -1 on failure.
int connect_loopback(int port);
// Sends `request` as it is and reads until the server closes (at most 20 s).
HttpReply http_exchange(int port, const std::string& request);
// GET of `target` with Connection: close and the extra header lines (each ending in CR LF).
HttpReply get(int port, const std::string& target, const std::string& headers = "");

}  // namespace web_testing
