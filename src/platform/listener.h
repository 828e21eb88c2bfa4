// Taking connections: a listening socket, the connections it holds, and the address it has.
// Everything is non-blocking and closed on exec, as the sockets of socket.h. Nothing here
// throws but std::bad_alloc.
#pragma once

#include <string>

#include "platform/socket.h"

namespace platform {

// A socket listening on the first address of `host` and the numeric `port` that takes one,
// or an invalid one with *why set. `backlog` is the queue
// of connections not yet taken; the system may cut it to its own bound.
Socket listen_on(const std::string& host, const std::string& port, int backlog,
                 std::string* why);

enum class AcceptStatus {
  kAccepted,        // *accepted holds the connection
  kNoneWaiting,     // none queued now (another thread may have taken it), or one that died
  kOutOfResources,  // the process or the system is out of sockets or memory: pause and retry
};

// Takes one queued connection off `listener` into *accepted (non-blocking itself). On
// kOutOfResources *why says what ran out.
AcceptStatus accept_connection(const Socket& listener, Socket* accepted, std::string* why);

// The address `socket` is bound to, as "127.0.0.1:7100" or "[::1]:7100"; "?" when unknown.
std::string local_address(const Socket& socket);

}  // namespace platform
