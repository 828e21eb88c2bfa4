/*
 * Looks up the effective uid in the user database; a lookup that fails, as for an entry past 16384
 * bytes, also gives the number.
 */
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/user_name.h"

namespace platform {

std::string user_name() {
  uid_t uid = geteuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name && found->pw_name[0] != '\0')
    return found->pw_name;
  return std::to_string(uid);
}

}  // namespace platform
