#include "farm_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace notes_sim {

bool load_farm(const std::string& path, Farm* farm, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot read: " + std::strerror(errno);
    return false;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    *error = path + ": cannot read";
    return false;
  }
  if (!parse_farm(buffer.str(), farm, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

FileSignature signature_of(const std::string& path) {
  FileSignature signature;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return signature;
  signature.exists = true;
  signature.device = info.st_dev;
  signature.inode = info.st_ino;
  signature.size = info.st_size;
  signature.modified = info.st_mtim;
  return signature;
}

}  // namespace notes_sim
