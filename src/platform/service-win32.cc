#include <windows.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "platform/service.h"
#include "platform/stop_signals.h"
#include "platform/text-win32.h"
#include "platform/thread_annotations.h"

namespace platform {
namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr const char* kRunOption = "--run-service";
// A log file past this size is kept as NAME.old.log (one earlier file) and a new one begins.
constexpr unsigned long long kLogFileBytes = 10ull * 1024 * 1024;
// The pipe between the monitor's output and the thread that writes the log file, and how
// often that thread looks into it.
constexpr DWORD kPipeBytes = 1024 * 1024;
constexpr DWORD kCopyPollMs = 20;
// What the manager is told a stop may take: the document under check is stored first, and an
// agent that runs may take its agent_timeout_ms.
constexpr DWORD kStopWaitHintMs = 60000;
// How long --remove-service waits for a running instance to stop before it gives up.
constexpr DWORD kRemoveWaitMs = 90000;

std::string windows_error(DWORD error) {
  return system_error_text(error) + " (" + std::to_string(error) + ")";
}

struct ServiceManager {
  SC_HANDLE handle = nullptr;
  explicit ServiceManager(SC_HANDLE h) : handle(h) {}
  ~ServiceManager() {
    if (handle) CloseServiceHandle(handle);
  }
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;
};

// Why the manager refused, in the administrator's terms.
std::string refusal(DWORD error) {
  if (error == ERROR_ACCESS_DENIED)
    return windows_error(error) + ": run it from a command prompt opened as administrator";
  return windows_error(error);
}

bool is_absolute(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
      path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
    return true;
  return path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
         (path[1] == '\\' || path[1] == '/');
}

// `path` made absolute and plain (no "." or ".." parts), or "" when the system cannot.
std::string full_path(const std::string& path) {
  std::wstring wide = widen(path);
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return "";
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return "";
  full.resize(length);
  // A directory without its trailing separator, but a drive's root keeps it ("C:\").
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  return narrow(full);
}

std::string current_directory() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring directory(size, L'\0');
  DWORD length = GetCurrentDirectoryW(size, directory.data());
  if (length == 0 || length >= size) return "";
  directory.resize(length);
  return narrow(directory);
}

std::string join(const std::string& directory, const std::string& name) {
  if (is_absolute(name)) return full_path(name);
  std::string joined = directory;
  if (!joined.empty() && joined.back() != '\\' && joined.back() != '/') joined += '\\';
  return full_path(joined + name);
}

// The log file beside `database`: its name with `ending` for its extension (or added). A
// database whose own extension is .log keeps it (monitor.log.log), so that the log is never
// the database.
std::string log_path(const std::string& database, const char* ending) {
  std::size_t name = database.find_last_of("\\/");
  std::size_t dot = database.rfind('.');
  std::string stem = database;
  if (dot != std::string::npos && (name == std::string::npos || dot > name + 1) &&
      lstrcmpiA(database.c_str() + dot, ".log") != 0)
    stem = database.substr(0, dot);
  return stem + ending;
}

bool valid_seconds(const std::string& text) {
  if (text.empty() || text.size() > 3) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  int seconds = std::stoi(text);
  return seconds >= 1 && seconds <= 999;
}

// A name the manager keeps as a key of the registry: no separators, at most 256 characters.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name)
    if (c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

std::string this_program() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return "";
    if (length < path.size()) {
      path.resize(length);
      return narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

// --- Installing and removing ---------------------------------------------------------------

int install_service(const std::string& name, const std::string& database,
                    const std::string& seconds) {
  if (!valid_name(name)) {
    std::cerr << "sentrel: \"" << name
              << "\" cannot name a service: 1 to 256 characters, without \\ or /" << std::endl;
    return kFailed;
  }
  if (!valid_seconds(seconds)) {
    std::cerr << "sentrel: the time between each check must be between 1 and 999 seconds, not \""
              << seconds << "\"" << std::endl;
    return kFailed;
  }
  const char* data = std::getenv("NOTES_DATA");
  std::string directory = full_path(data && *data ? data : current_directory());
  DWORD attributes = GetFileAttributesW(widen(directory).c_str());
  if (directory.empty() || attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    std::cerr << "sentrel: the data directory \"" << (data ? data : "") << "\" is not a directory"
              << std::endl;
    return kFailed;
  }
  std::string database_path = join(directory, database);
  attributes = GetFileAttributesW(widen(database_path).c_str());
  if (database_path.empty() || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    std::cerr << "sentrel: no database \"" << database_path
              << "\": make it first (sentrel-admin init), or set NOTES_DATA to its directory"
              << std::endl;
    return kFailed;
  }
  std::string line, error;
  if (!program_line(this_program(), {kRunOption, name, directory, database_path, seconds}, &line,
                    &error)) {
    std::cerr << "sentrel: " << error << std::endl;
    return kFailed;
  }
  ServiceManager manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager.handle) {
    std::cerr << "sentrel: the Service Control Manager refused: " << refusal(GetLastError())
              << std::endl;
    return kFailed;
  }
  std::wstring wide_name = widen(name);
  std::wstring display = widen("sentrel " + name);
  // The least account that serves: Local Service, which has no password and no rights beyond
  // those granted it (the data directory's, given by the administrator).
  ServiceManager service(CreateServiceW(
      manager.handle, wide_name.c_str(), display.c_str(), SERVICE_CHANGE_CONFIG,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, widen(line).c_str(),
      nullptr, nullptr, nullptr, L"NT AUTHORITY\\LocalService", nullptr));
  if (!service.handle) {
    DWORD failure = GetLastError();
    if (failure == ERROR_SERVICE_EXISTS || failure == ERROR_DUPLICATE_SERVICE_NAME)
      std::cerr << "sentrel: a service named \"" << name
                << "\" exists already (sentrel.exe --remove-service " << name
                << " removes one of sentrel's)" << std::endl;
    else
      std::cerr << "sentrel: the service was not installed: " << refusal(failure) << std::endl;
    return kFailed;
  }
  std::wstring description =
      widen("Watches the Notes servers of " + database_path + " every " + seconds + " seconds");
  SERVICE_DESCRIPTIONW text{description.data()};
  ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_DESCRIPTION, &text);
  std::cout << "service " << name << " installed: " << database_path << " every " << seconds
            << " seconds, in " << directory << ", logged to " << log_path(database_path, ".log")
            << "\nit starts with Windows; start it now with: sc start " << name << std::endl;
  return kDone;
}

// Whether the service's stored command line is one that --install-service wrote.
bool is_ours(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, needed, &needed) || !config->lpBinaryPathName)
    return false;
  std::string command = narrow(config->lpBinaryPathName);
  return command.find(std::string(" ") + kRunOption + " ") != std::string::npos;
}

DWORD current_state(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service, &status)) return 0;
  return status.dwCurrentState;
}

int remove_service(const std::string& name) {
  ServiceManager manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager.handle) {
    std::cerr << "sentrel: the Service Control Manager refused: " << refusal(GetLastError())
              << std::endl;
    return kFailed;
  }
  ServiceManager service(OpenServiceW(manager.handle, widen(name).c_str(),
                                      SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                          SERVICE_STOP | DELETE));
  if (!service.handle) {
    DWORD failure = GetLastError();
    if (failure == ERROR_SERVICE_DOES_NOT_EXIST)
      std::cerr << "sentrel: there is no service named \"" << name << "\"" << std::endl;
    else
      std::cerr << "sentrel: the service was not opened: " << refusal(failure) << std::endl;
    return kFailed;
  }
  if (!is_ours(service.handle)) {
    std::cerr << "sentrel: the service \"" << name
              << "\" was not installed by sentrel.exe; it is left as it is" << std::endl;
    return kFailed;
  }
  if (current_state(service.handle) != SERVICE_STOPPED) {
    SERVICE_STATUS status{};
    ControlService(service.handle, SERVICE_CONTROL_STOP, &status);
    DWORD waited = 0;
    while (current_state(service.handle) != SERVICE_STOPPED && waited < kRemoveWaitMs) {
      Sleep(250);
      waited += 250;
    }
    if (current_state(service.handle) != SERVICE_STOPPED) {
      std::cerr << "sentrel: the service \"" << name
                << "\" did not stop; it is left installed" << std::endl;
      return kFailed;
    }
  }
  if (!DeleteService(service.handle)) {
    std::cerr << "sentrel: the service was not removed: " << refusal(GetLastError())
              << std::endl;
    return kFailed;
  }
  std::cout << "service " << name << " removed" << std::endl;
  return kDone;
}

// --- Running under the Service Control Manager ------------------------------------------

// The log file: appended to, readable (and removable) by others while it is written; a write
// that would take it past kLogFileBytes first moves it to NAME.old.log.
class LogFile {
 public:
  explicit LogFile(const std::string& database)
      : path_(widen(log_path(database, ".log"))), old_path_(widen(log_path(database, ".old.log"))) {}
  ~LogFile() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // False, with *error saying why, when it cannot be opened.
  bool open(std::string* error) {
    file_ = CreateFileW(path_.c_str(), FILE_APPEND_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) {
      *error = "the log file " + narrow(path_) + " was not opened: " +
               windows_error(GetLastError());
      return false;
    }
    LARGE_INTEGER size{};
    size_ = GetFileSizeEx(file_, &size) ? static_cast<unsigned long long>(size.QuadPart) : 0;
    return true;
  }

  void write(const char* text, DWORD length) {
    if (size_ > 0 && size_ + length > kLogFileBytes) rotate();
    DWORD written = 0;
    if (WriteFile(file_, text, length, &written, nullptr)) size_ += written;
  }

 private:
  // A file that cannot be moved (another program holds it without sharing) is written on;
  // the move is tried again at the next write.
  void rotate() {
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    MoveFileExW(path_.c_str(), old_path_.c_str(), MOVEFILE_REPLACE_EXISTING);
    std::string ignored;
    if (!open(&ignored)) size_ = 0;
  }

  std::wstring path_;
  std::wstring old_path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  unsigned long long size_ = 0;
};

// Text of the C++ streams as whole lines, with CR LF ends, on a Windows handle: each line one
// write, so that lines of several threads stay whole. Used from several threads.
class LineWriter : public std::streambuf {
 public:
  explicit LineWriter(HANDLE handle) : handle_(handle) {}

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      MutexLock lock(mutex_);
      put(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    MutexLock lock(mutex_);
    for (std::streamsize i = 0; i < count; ++i) put(text[i]);
    return count;
  }
  int sync() override {
    MutexLock lock(mutex_);
    write_line();
    return 0;
  }

 private:
  void put(char c) REQUIRES(mutex_) {
    if (c != '\n') {
      line_ += c;
      return;
    }
    line_ += "\r\n";
    write_line();
  }
  void write_line() REQUIRES(mutex_) {
    std::size_t done = 0;
    while (done < line_.size()) {
      DWORD written = 0;
      if (!WriteFile(handle_, line_.data() + done, static_cast<DWORD>(line_.size() - done),
                     &written, nullptr) ||
          written == 0)
        break;
      done += written;
    }
    line_.clear();
  }

  HANDLE handle_;
  Mutex mutex_;
  std::string line_ GUARDED_BY(mutex_);
};

// The monitor's output (std::cout, std::cerr and std::clog) and the standard output and error
// that the programs it starts inherit, sent into a pipe whose text a thread of its own writes
// to the log file, until finish().
class OutputToLog {
 public:
  explicit OutputToLog(LogFile* log) : log_(log) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    // Room for many cycles of lines between two looks of the copier: the monitor's writes do
    // not wait for it.
    if (!CreatePipe(&read_end_, &write_end_, &attributes, kPipeBytes)) return;
    SetStdHandle(STD_OUTPUT_HANDLE, write_end_);
    SetStdHandle(STD_ERROR_HANDLE, write_end_);
    out_.emplace(write_end_);
    error_.emplace(write_end_);
    saved_out_ = std::cout.rdbuf(&*out_);
    saved_error_ = std::cerr.rdbuf(&*error_);
    saved_log_ = std::clog.rdbuf(&*error_);
    copier_ = std::thread([this] { copy(); });
  }
  ~OutputToLog() { finish(); }
  OutputToLog(const OutputToLog&) = delete;
  OutputToLog& operator=(const OutputToLog&) = delete;

  // Everything written so far reaches the file; later output goes nowhere.
  void finish() {
    if (!copier_.joinable()) return;
    std::cout << std::flush;
    std::cerr << std::flush;
    std::cout.rdbuf(saved_out_);
    std::cerr.rdbuf(saved_error_);
    std::clog.rdbuf(saved_log_);
    finishing_ = true;
    copier_.join();
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    SetStdHandle(STD_ERROR_HANDLE, nullptr);
    CloseHandle(write_end_);
    CloseHandle(read_end_);
  }

  // Polls rather than blocks: a program that the monitor started may hold the pipe's write end
  // open after the monitor is done, so its end is never seen.
  void copy() {
    char buffer[8192];
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(read_end_, nullptr, 0, nullptr, &available, nullptr)) return;
      if (available == 0) {
        if (finishing_) return;
        Sleep(kCopyPollMs);
        continue;
      }
      DWORD got = 0;
      if (!ReadFile(read_end_, buffer, sizeof buffer, &got, nullptr) || got == 0) return;
      log_->write(buffer, got);
    }
  }

  LogFile* log_;
  HANDLE read_end_ = nullptr;
  HANDLE write_end_ = nullptr;
  std::optional<LineWriter> out_;
  std::optional<LineWriter> error_;
  std::streambuf* saved_out_ = nullptr;
  std::streambuf* saved_error_ = nullptr;
  std::streambuf* saved_log_ = nullptr;
  std::atomic<bool> finishing_{false};
  std::thread copier_;
};

void to_event_log(const std::string& text) {
  HANDLE source = RegisterEventSourceW(nullptr, L"sentrel");
  if (!source) return;
  std::wstring wide = widen(text);
  const wchar_t* strings[] = {wide.c_str()};
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// The instance that the manager started, from the command line it stored; set before the
// dispatcher runs, read by the service's thread.
struct Instance {
  std::string program;
  std::string name;
  std::string directory;
  std::string database;
  std::string seconds;
  MonitorMain monitor = nullptr;
  int status = kFailed;
};
Instance instance;

// The status reported to the manager, from the service's thread and the control handler's.
Mutex status_mutex;
SERVICE_STATUS_HANDLE status_handle GUARDED_BY(status_mutex) = nullptr;
SERVICE_STATUS service_status GUARDED_BY(status_mutex){};
// Set by the control handler at a stop or shutdown, and when the monitor's run is over.
HANDLE stop_control = nullptr;
HANDLE monitor_done = nullptr;

void report(DWORD state, int status = kDone) EXCLUDES(status_mutex) {
  MutexLock lock(status_mutex);
  // A stop asked for is not undone by the run's own reports.
  if (service_status.dwCurrentState == SERVICE_STOP_PENDING && state == SERVICE_RUNNING) return;
  service_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  service_status.dwCurrentState = state;
  service_status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  service_status.dwWin32ExitCode = status == kDone ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  service_status.dwServiceSpecificExitCode = static_cast<DWORD>(status);
  service_status.dwWaitHint = state == SERVICE_STOP_PENDING ? kStopWaitHintMs : 10000;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
    ++service_status.dwCheckPoint;
  else
    service_status.dwCheckPoint = 0;
  if (status_handle) SetServiceStatus(status_handle, &service_status);
}

DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING);
      SetEvent(stop_control);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Hands the manager's stop to the monitor as a key would be: asked again until the run is
// over, since the run clears any stop recorded before it set up its own handling.
void relay_stops() {
  HANDLE events[] = {stop_control, monitor_done};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return;
  std::cerr << "sentrel: the Service Control Manager asked for a stop" << std::endl;
  do {
    request_stop();
  } while (WaitForSingleObject(monitor_done, 200) == WAIT_TIMEOUT);
}

// The data directory of the instance as the monitor's own: NOTES_DATA and the current
// directory. "" or why not.
std::string enter_data_directory() {
  std::wstring directory = widen(instance.directory);
  if (_wputenv_s(L"NOTES_DATA", directory.c_str()) != 0) return "NOTES_DATA was not set";
  if (!SetCurrentDirectoryW(directory.c_str()))
    return "the data directory " + instance.directory + " cannot be entered: " +
           windows_error(GetLastError());
  return "";
}

int run_instance() {
  std::string error = enter_data_directory();
  if (!error.empty()) {
    std::cerr << "sentrel: " << error << std::endl;
    return kFailed;
  }
  std::cerr << "sentrel: service " << instance.name << " started: " << instance.database
            << " every " << instance.seconds << " seconds, in " << instance.directory
            << std::endl;
  std::vector<char*> arguments{instance.program.data(), instance.database.data(),
                               instance.seconds.data(), nullptr};
  int status = instance.monitor(3, arguments.data());
  std::cout << std::flush;
  std::cerr << "sentrel: service " << instance.name << " ended with status " << status
            << std::endl;
  return status;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  stop_control = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  monitor_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(widen(instance.name).c_str(), on_control, nullptr);
  if (!handle) {
    to_event_log("sentrel: service " + instance.name +
                 " got no control handler: " + windows_error(GetLastError()));
    return;
  }
  {
    MutexLock lock(status_mutex);
    status_handle = handle;
  }
  report(SERVICE_START_PENDING);
  LogFile log(instance.database);
  std::string error;
  if (!log.open(&error)) {
    // Nowhere else to say it: the system's event log.
    to_event_log("sentrel: service " + instance.name + " did not start: " + error);
    report(SERVICE_STOPPED, kFailed);
    return;
  }
  int status = kFailed;
  {
    OutputToLog output(&log);
    report(SERVICE_RUNNING);
    std::thread relay(relay_stops);
    status = run_instance();
    SetEvent(monitor_done);
    relay.join();
    output.finish();
  }
  instance.status = status;
  report(SERVICE_STOPPED, status);
}

}  // namespace

std::optional<int> service_command(int argc, char** argv, MonitorMain monitor) {
  if (argc < 2) return std::nullopt;
  std::string_view option = argv[1];
  if (option == "--install-service") {
    if (argc != 5) {
      std::cerr << "usage: sentrel --install-service NAME DATABASE SECONDS" << std::endl;
      return kFailed;
    }
    return install_service(argv[2], argv[3], argv[4]);
  }
  if (option == "--remove-service") {
    if (argc != 3) {
      std::cerr << "usage: sentrel --remove-service NAME" << std::endl;
      return kFailed;
    }
    return remove_service(argv[2]);
  }
  if (option != kRunOption) return std::nullopt;
  if (argc != 6) {
    std::cerr << "usage: sentrel " << kRunOption << " NAME DIRECTORY DATABASE SECONDS"
              << std::endl;
    return kFailed;
  }
  instance = Instance{argv[0], argv[2], argv[3], argv[4], argv[5], monitor, kFailed};
  std::wstring name = widen(instance.name);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      std::cerr << "sentrel: " << kRunOption
                << " is how the Service Control Manager starts an installed service; at a "
                   "console run: sentrel DATABASE SECONDS"
                << std::endl;
    else
      std::cerr << "sentrel: the service did not start: " << windows_error(error) << std::endl;
    return kFailed;
  }
  return instance.status;
}

}  // namespace platform
