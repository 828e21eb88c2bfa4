// notes-sim's command line.
#pragma once

#include <string>

namespace notes_sim {

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string farm;
  std::string pid_file;  // where to write the process id once listening; "" for nowhere
  int threads = 1;  // parse_options starts from the processors this process may run on
};

// Reads the arguments into *options. Returns 0 to go on; otherwise the run ends here with
// the returned value as its exit status, or with status 0 when it is -1 (--help or
// --version was printed).
int parse_options(int argc, char** argv, Options* options);

}  // namespace notes_sim
