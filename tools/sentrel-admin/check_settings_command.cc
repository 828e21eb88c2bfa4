#include "check_settings_command.h"

#include <iostream>
#include <string>
#include <vector>

#include "notes/notes_admin.h"

int run_check_settings_command() {
  std::string path;
  std::vector<std::string> errors = check_settings_file(&path);
  for (const std::string& error : errors) std::cout << error << '\n';
  if (errors.empty()) std::cout << path << ": no errors\n";
  std::cout.flush();
  return errors.empty() ? 0 : 1;
}
