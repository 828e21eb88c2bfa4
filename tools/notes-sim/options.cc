/*
 * Turns the command line into Options, starting from a thread count that suits the machine and
 * walking the arguments once from left to right, so a repeated option replaces its earlier value.
 * Options with a value go through one helper, which accepts both spellings and moves the shared
 * index past a separate value. Help and version end the run as soon as they are reached, even with
 * no farm named, while a bad argument ends it with status 2 and the usage on standard error.
 */
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/processors.h"
#include "sentrel_version.h"

namespace notes_sim {
namespace {

constexpr int kMaxThreads = 256;

const char kUsage[] =
    "usage: notes-sim [--listen HOST:PORT] [--threads N] [--pid-file FILE] --farm FILE\n"
    "\n"
    "Serves stand-in Notes servers, all on one TCP port, in sentrel's server protocol\n"
    "(docs/protocol.md).\n"
    "\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:0; port 0 takes any free\n"
    "                      port; IPv6 as [::1]:PORT)\n"
    "  --farm FILE         the farm: {\"servers\": {NAME: {\"state\": \"up\"|\"down\"|\"silent\",\n"
    "                      \"delay_ms\": N, \"stats\": {STAT: VALUE}, \"replies\": {COMMAND:\n"
    "                      REPLY}}}}; a regular file of at most 16 MiB, read again\n"
    "                      whenever it changes\n"
    "  --threads N         event loops serving in parallel (default: the processors this\n"
    "                      process may run on, at most 4)\n"
    "  --pid-file FILE     once listening, writes the process id to FILE (for a script\n"
    "                      that stops it later)\n"
    "  --help              this text\n"
    "  --version           the name and version\n"
    "\n"
    "The first line on standard output is \"listening on HOST:PORT\" with the real port.\n"
    "Messages go to standard error. SIGTERM, SIGINT or SIGHUP (Ctrl+C on Windows) stops it\n"
    "(exit status 0).\n";

// The processors this process may run on (a taskset narrows them), at most 4.
int default_threads() {
  int available = platform::usable_processors();
  if (available <= 0) available = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when it cannot tell, so the lower bound keeps at least one
  // event loop; 16 processors give 4.
  return std::clamp(available, 1, 4);
}

bool parse_threads(const std::string& text, int* threads) {
  // Three digits at most keep std::stoi from throwing on overflow, and the digit test turns down
  // signs, spaces and tails such as "2x".
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *threads = std::stoi(text);
  // The range is tested after the store: "257" leaves 257 in *threads and returns false, so the
  // value counts only on success.
  return *threads >= 1 && *threads <= kMaxThreads;
}

// Takes the value of `name` given as "NAME VALUE" (moving *i past it) or "NAME=VALUE".
bool option_value(int argc, char** argv, int* i, const std::string& name, std::string* out) {
  std::string arg = argv[*i];
  // A name that ends the command line matches neither form, so parse_options reports it as
  // incomplete.
  if (arg == name && *i + 1 < argc) {
    *out = argv[++*i];
    return true;
  }
  if (arg.rfind(name + "=", 0) == 0) {
    *out = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

int parse_options(int argc, char** argv, Options* options) {
  options->threads = default_threads();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if (arg == "--version") {
      std::puts("notes-sim " SENTREL_VERSION);
      return -1;
    }
    if (option_value(argc, argv, &i, "--listen", &options->listen) ||
        option_value(argc, argv, &i, "--farm", &options->farm) ||
        option_value(argc, argv, &i, "--pid-file", &options->pid_file))
      continue;
    std::string threads;
    if (option_value(argc, argv, &i, "--threads", &threads)) {
      if (parse_threads(threads, &options->threads)) continue;
      std::fprintf(stderr, "notes-sim: --threads takes a number from 1 to %d, not '%s'\n\n%s",
                   kMaxThreads, threads.c_str(), kUsage);
      return 2;
    }
    std::fprintf(stderr, "notes-sim: unknown or incomplete argument '%s'\n\n%s", arg.c_str(),
                 kUsage);
    return 2;
  }
  // Tested after the loop because the options come in any order; an empty "--farm=" is turned down
  // here too.
  if (options->farm.empty()) {
    std::fprintf(stderr, "notes-sim: --farm FILE is required\n\n%s", kUsage);
    return 2;
  }
  return 0;
}

}  // namespace notes_sim
