#include "farm_file.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace notes_sim {

namespace {

// Far past any farm a test or a demo writes, and small enough to read and parse at once.
constexpr std::size_t kMaxFarmBytes = 16 * 1024 * 1024;

// What a path names when it is not a regular file, in an administrator's words.
std::string kind_of(const std::filesystem::file_status& status) {
  namespace fs = std::filesystem;
  if (fs::is_fifo(status)) return "a FIFO";
  if (fs::is_character_file(status) || fs::is_block_file(status)) return "a device";
  if (fs::is_directory(status)) return "a directory";
  if (fs::is_socket(status)) return "a socket";
  return "of another kind";
}

// The whole text of the regular file at `path`, at most kMaxFarmBytes of it. Never waits:
// a FIFO or a device put in the farm's place is refused, not read (the read refuses one
// that takes the farm's place between the look and the read as well).
bool read_farm_text(const std::string& path, std::string* text, std::string* error) {
  std::error_code failure;
  std::filesystem::file_status status = std::filesystem::status(path, failure);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    *error = path + ": cannot read: " + kind_of(status) + ", not a regular file";
    return false;
  }
  std::string why;
  switch (platform::read_whole_file(path, kMaxFarmBytes, text, &why)) {
    case platform::ReadOutcome::kRead:
      return true;
    case platform::ReadOutcome::kMissing:
      *error = path + ": cannot read: " + platform::file_error_text(ENOENT);
      return false;
    case platform::ReadOutcome::kTooLarge: {
      *error = path + ": too big: a farm file holds at most " +
               std::to_string(kMaxFarmBytes / (1024 * 1024)) + " MiB";
      std::uintmax_t size = std::filesystem::file_size(path, failure);
      if (!failure) *error += ", this one " + std::to_string(size) + " bytes";
      return false;
    }
    case platform::ReadOutcome::kFailed:
      break;
  }
  *error = path + ": cannot read: " + why;
  return false;
}

}  // namespace

bool load_farm(const std::string& path, Farm* farm, std::string* error) {
  std::string text;
  if (!read_farm_text(path, &text, error)) return false;
  if (!parse_farm(text, farm, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

FileSignature signature_of(const std::string& path) {
  FileSignature signature;
  platform::FileVersion version;
  if (!platform::file_version(path, &version)) return signature;
  signature.exists = true;
  signature.version = version;
  return signature;
}

}  // namespace notes_sim
