// The process itself: its id, its machine's name, and how many processors it may run on.
#pragma once

#include <string>

namespace platform {

// The processors this process may run on (a taskset or an affinity mask narrows them); 0
// when the system does not say. Never throws.
int usable_processors();

// The id of this process, as the system's process tools (kill, taskkill) take it.
unsigned long current_process_id();

// The name of this machine as the system knows it ("mail-host"); "localhost" when it does
// not say. Never throws but std::bad_alloc.
std::string host_name();

}  // namespace platform
