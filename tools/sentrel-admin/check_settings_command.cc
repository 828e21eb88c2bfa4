#include "check_settings_command.h"

#include <iostream>
#include <string>
#include <vector>

#include "notes/notes_admin.h"

CLI::App* add_check_settings_command(CLI::App& app) {
  return app.add_subcommand("check-settings",
                            "check notes.conf of NOTES_DATA as the monitor reads it; prints "
                            "every error with its line, or \"no errors\"");
}

int run_check_settings_command() {
  std::string path;
  std::vector<std::string> errors = check_settings_file(&path);
  for (const std::string& error : errors) std::cout << error << '\n';
  if (errors.empty()) std::cout << path << ": no errors\n";
  std::cout.flush();
  return errors.empty() ? 0 : 1;
}
