#include "client_connection.h"

#include <algorithm>

namespace notes_sim {

Input read_input(Connection& connection, std::string* sink) {
  char buffer[16384];
  for (;;) {
    platform::SocketResult got = platform::receive_some(connection.socket, buffer, sizeof buffer);
    if (got.status == platform::SocketStatus::kWouldBlock) return Input::kWaiting;
    if (got.status != platform::SocketStatus::kDone) return Input::kFailed;
    if (got.count == 0) return Input::kEnded;
    if (sink == nullptr) continue;
    size_t before = sink->size();
    sink->append(buffer, got.count);
    // A whole line is all a request is; whatever follows it need not be read now.
    if (sink->size() > kMaxRequestLine || sink->find('\n', before) != std::string::npos)
      return Input::kWaiting;
  }
}

Output send_output(Connection& connection) {
  const Answer& answer = connection.output;
  while (connection.sent < answer.size()) {
    // The part of the head not yet sent, then the part of the body.
    size_t head_sent = std::min(connection.sent, answer.head.size());
    size_t body_sent = connection.sent - head_sent;
    const char* body = answer.body ? answer.body->data() + body_sent : nullptr;
    size_t body_left = answer.body ? answer.body->size() - body_sent : 0;
    platform::SocketResult sent =
        platform::send_two(connection.socket, answer.head.data() + head_sent,
                           answer.head.size() - head_sent, body, body_left);
    if (sent.status == platform::SocketStatus::kWouldBlock) return Output::kBlocked;
    if (sent.status != platform::SocketStatus::kDone || sent.count == 0) return Output::kFailed;
    connection.sent += sent.count;
  }
  return Output::kSent;
}

}  // namespace notes_sim
