#include "copies.h"

#include <filesystem>
#include <optional>

#include "admin_error.h"
#include "document_lookup.h"
#include "schema/server_document.h"

namespace admin {

std::vector<std::string> restore(LNDatabase& database, const std::string& file) {
  // The agents of the database, when they can be read: a damaged file is what a restore
  // mends, so it must not stand in the restore's way.
  std::optional<std::size_t> live_agents;
  try {
    live_agents = list_agents(database).size();
  } catch (unsigned long) {
  }
  // What the copy holds, read before it goes in. A copy that cannot be read this way is left
  // to restore_database, whose check says what is wrong with it.
  bool counted = false;
  std::size_t documents = 0, agents = 0;
  try {
    LNDatabase copy;
    find_database(file, "", copy);
    open_database_read_only(copy);
    agents = list_agents(copy).size();
    try {
      documents = server_documents(copy).size();
    } catch (unsigned long code) {
      if (code != notes_error::kViewNotFound) throw;
    }
    close_database(copy);
    counted = true;
  } catch (unsigned long) {
  }
  restore_database(database, file);
  std::vector<std::string> warnings;
  if (!counted) return warnings;
  if (documents == 0)
    warnings.push_back("the copy " + file + " holds no documents in " + kServersView +
                       ": the monitor now checks no server");
  if (live_agents && agents < *live_agents)
    warnings.push_back("the copy " + file + " holds " + std::to_string(agents) +
                       (agents == 1 ? " agent" : " agents") + " and the database held " +
                       std::to_string(*live_agents) +
                       ": the others are gone (agents lists those left)");
  return warnings;
}

void backup(LNDatabase& database, const std::string& file) {
  std::filesystem::path directory = std::filesystem::path(data_file_path(file)).parent_path();
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error))
    throw AdminError(
        "the directory " + directory.string() + " of the copy " +
        (std::filesystem::exists(directory, error) ? "is not a directory" : "does not exist") +
        "; nothing was written");
  backup_database(database, file);
}

}  // namespace admin
