// The users allowed to read the page when it listens beyond loopback: a file of lines
// "NAME:HASH", HASH a crypt(3) hash such as the system's own accounts use ("$y$..." from
// `mkpasswd -m yescrypt`, "$6$..." from `openssl passwd -6`). Blank lines and lines starting
// with "#" are passed over.
#pragma once

#include <map>
#include <string>

namespace web {

class PasswordFile {
 public:
  // Reads the file. Throws std::runtime_error naming the file and line of a line that is
  // not NAME:HASH, a hash that is not a salted crypt(3) hash (one starting with "$"), a name
  // given twice, or a file with no user.
  static PasswordFile read(const std::string& path);
  // From lines as the file holds them; `origin` names them in errors.
  static PasswordFile parse(const std::string& text, const std::string& origin);

  // Whether the password is the user's. Costs one crypt(3) (by design slow) for a known user,
  // and the same for an unknown one, so that the time does not tell which users exist.
  bool accepts(const std::string& user, const std::string& password) const;

 private:
  std::map<std::string, std::string> hashes_;
};

}  // namespace web
