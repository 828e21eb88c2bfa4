/*
 * Loads NAME:HASH lines into a map and checks passwords against it with crypt(3). The whole file
 * goes into a string for the parser, which returns a complete map or throws at the first bad line.
 * A check looks the name up, hashes the password once and compares strings.
 */
#include "password_file.h"

#include <crypt.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace web {
namespace {

// A hash for the unknown users, made once: checking against it costs what a real check does.
const std::string& decoy_hash() {
  static const std::string hash = [] {
    crypt_data data{};
    const char* setting = crypt_gensalt_rn("$6$", 0, nullptr, 0, data.setting, sizeof data.setting);
    const char* made =
        setting ? crypt_rn("sentrel-web decoy", setting, &data, sizeof data) : nullptr;
    return made ? std::string(made) : std::string();
  }();
  return hash;
}

bool same_bytes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // Differences pile up with no early exit, so the time does not tell where the first mismatch is.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

PasswordFile PasswordFile::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("the password file " + path + " cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("the password file " + path + " cannot be read");
  return parse(text.str(), path);
}

PasswordFile PasswordFile::parse(const std::string& text, const std::string& origin) {
  PasswordFile file;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    // getline strips only the newline; the "\r" of a CRLF file would otherwise end up in the hash.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto where = origin + ", line " + std::to_string(number);
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
      throw std::runtime_error(where + ": expected NAME:HASH");
    std::string name = line.substr(0, colon);
    std::string hash = line.substr(colon + 1);
    // The line was split at its first colon, so a further one, as in "a:$6$x:y", lands in the hash
    // and is refused.
    if (hash.size() < 4 || hash[0] != '$' || hash.find_first_of(" \t:") != std::string::npos)
      throw std::runtime_error(where +
                               ": the hash is not a salted crypt(3) hash (make one with "
                               "`mkpasswd -m yescrypt` or `openssl passwd -6`)");
    if (!file.hashes_.emplace(std::move(name), std::move(hash)).second)
      throw std::runtime_error(where + ": the user is given twice");
  }
  if (file.hashes_.empty()) throw std::runtime_error(origin + " holds no user");
  return file;
}

bool PasswordFile::accepts(const std::string& user, const std::string& password) const {
  const auto found = hashes_.find(user);
  const std::string& hash = found == hashes_.end() ? decoy_hash() : found->second;
  auto data = std::make_unique<crypt_data>();
  // The stored hash doubles as the setting: crypt takes method and salt from its start, so the
  // right password reproduces the whole string.
  const char* made = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof *data);
  if (made == nullptr || made[0] == '*') return false;
  // The test on found is needed because the decoy's own password matches the decoy hash, and must
  // not let an unknown name in.
  return found != hashes_.end() && same_bytes(made, hash);
}

}  // namespace web
