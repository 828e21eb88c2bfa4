// How many processors the process may run on.
#pragma once

namespace platform {

// The processors this process may run on (a taskset or an affinity mask narrows them); 0
// when the system does not say. Never throws.
int usable_processors();

}  // namespace platform
