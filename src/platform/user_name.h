// The name of the user this process runs as, for records of who did what.
#pragma once

#include <string>

namespace platform {

// The account name of the process's effective user, as the system's user database holds it
// (not an environment variable, which anyone may set); its number as text when it has no
// name there. Never throws but std::bad_alloc.
std::string user_name();

}  // namespace platform
