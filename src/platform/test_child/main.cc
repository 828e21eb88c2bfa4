// A small program for the process tests, the same on every system: it does what its first
// argument says, so that the tests need no shell of the system they run on.
//
//   exit N                  ends with status N
//   record FILE ARG...      writes each argument (its length, a colon, its bytes, a line end),
//                           then SENTREL_EXTRA's value and then its whole standard input, to
//                           FILE (first as FILE.tmp, then renamed, so a reader never sees half)
//   ignore-input            closes its standard input unread and ends with status 0
//   outputs                 writes "to-out" to standard output and "to-err" to standard error
//   sleep MS                sleeps MS milliseconds, then ends with status 0
//   raw FILE                (Windows) writes its command line as it received it to FILE;
//                           FILE-PID.args instead when FILE ends in "-"
//   family FILE             starts a second copy of itself that sleeps a minute, writes that
//                           copy's process id and its own to FILE, and waits for the copy
//   processors FILE         writes the number of processors it may run on
//                           (platform::usable_processors) to FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/processors.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <vector>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

int current_process_id() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

void write_atomically(const std::string& file, const std::string& content) {
  {
    std::ofstream out(file + ".tmp", std::ios::binary);
    out << content;
  }
  std::remove(file.c_str());
  std::rename((file + ".tmp").c_str(), file.c_str());
}

// Starts a copy of this program that sleeps a minute; waits for it. Its id goes to *child.
int run_sleeping_copy(const char* self, int* child) {
#ifdef _WIN32
  (void)self;
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(path) + L"\" sleep 60000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(path, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return 1;
  }
  *child = static_cast<int>(process.dwProcessId);
  return process.hProcess ? 0 : 1;
#else
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execl(self, self, "sleep", "60000", static_cast<char*>(nullptr));
    _exit(127);
  }
  *child = static_cast<int>(pid);
  return 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  // The arguments as they were passed, in UTF-8: the C runtime's argv has them in the
  // system's code page.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
    texts.push_back(text);
  }
  std::vector<char*> utf8_argv;
  for (std::string& text : texts) utf8_argv.push_back(text.data());
  utf8_argv.push_back(nullptr);
  argc = count;
  argv = utf8_argv.data();
#endif
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "record" && argc > 2) {
    std::string content;
    for (int i = 3; i < argc; ++i) {
      std::string argument = argv[i];
      content += std::to_string(argument.size()) + ":" + argument + "\n";
    }
    const char* extra = std::getenv("SENTREL_EXTRA");
    content += std::string(extra ? extra : "") + "\n";
    content.append(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    write_atomically(argv[2], content);
    return 0;
  }
#ifdef _WIN32
  if (mode == "raw" && argc > 2) {
    std::wstring line = GetCommandLineW();
    int size = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, text.data(), size, nullptr, nullptr);
    std::string file = argv[2];
    if (file.empty() || file.back() != '-') {
      write_atomically(file, text);
      return 0;
    }
    // A prefix: each run gets a file of its own. Process ids come back soon after a process
    // ends, so the id alone could name a file an earlier run wrote; renaming onto an existing
    // name fails here, and the next number is tried.
    std::string stem = file + std::to_string(current_process_id());
    {
      std::ofstream out(stem + ".tmp", std::ios::binary);
      out << text;
    }
    for (int n = 0; n < 10000; ++n) {
      std::string name = stem + "-" + std::to_string(n) + ".args";
      if (std::rename((stem + ".tmp").c_str(), name.c_str()) == 0) return 0;
    }
    return 1;
  }
#endif
  if (mode == "ignore-input") {
    std::fclose(stdin);
    return 0;
  }
  if (mode == "outputs") {
    std::cout << "to-out\n" << std::flush;
    std::cerr << "to-err\n" << std::flush;
    return 0;
  }
  if (mode == "sleep" && argc > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "processors" && argc > 2) {
    write_atomically(argv[2], std::to_string(platform::usable_processors()));
    return 0;
  }
  if (mode == "family" && argc > 2) {
    int child = 0;
    if (run_sleeping_copy(argv[0], &child) != 0) return 1;
    write_atomically(argv[2], std::to_string(child) + " " + std::to_string(current_process_id()));
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
  }
  std::cerr << "platform_test_child: unknown mode\n";
  return 2;
}
