/*
 * Moves bytes between a connection's non-blocking socket and its buffers, and tells the caller how
 * that ended. Neither function drops the connection or changes its phase; the event loop does that
 * from the result. What has been read or sent so far is kept in the connection, so the next call
 * goes on where the last one stopped.
 */
#include "client_connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace notes_sim {

Input read_input(Connection& connection, std::string* sink) {
  char buffer[16384];
  for (;;) {
    ssize_t n = recv(connection.socket.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      if (sink == nullptr) continue;
      // Only the new bytes are searched: a newline in earlier ones would have ended that read.
      size_t before = sink->size();
      sink->append(buffer, static_cast<size_t>(n));
      // A whole line is all a request is; whatever follows it need not be read now.
      if (sink->size() > kMaxRequestLine || sink->find('\n', before) != std::string::npos)
        return Input::kWaiting;
      continue;
    }
    if (n == 0) return Input::kEnded;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Input::kWaiting;
    return Input::kFailed;
  }
}

Output send_output(Connection& connection) {
  const Answer& answer = connection.output;
  while (connection.sent < answer.size()) {
    // The part of the head not yet sent, then the part of the body.
    iovec parts[2];
    int count = 0;
    // With a head of 10 bytes, a body of 100 and 30 sent, head_sent is 10 and body_sent 20, so
    // just the last 80 bytes of the body go out.
    size_t head_sent = std::min(connection.sent, answer.head.size());
    if (head_sent < answer.head.size())
      parts[count++] = {const_cast<char*>(answer.head.data()) + head_sent,
                        answer.head.size() - head_sent};
    size_t body_sent = connection.sent - head_sent;
    if (answer.body && body_sent < answer.body->size())
      parts[count++] = {const_cast<char*>(answer.body->data()) + body_sent,
                        answer.body->size() - body_sent};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE, which by
    // default ends the whole process.
    ssize_t n = sendmsg(connection.socket.get(), &message, MSG_NOSIGNAL);
    if (n > 0) {
      connection.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Output::kBlocked;
    return Output::kFailed;
  }
  return Output::kSent;
}

}  // namespace notes_sim
