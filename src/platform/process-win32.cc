#include <windows.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwctype>

#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/process_internal.h"
#include "platform/stop_event-win32.h"
#include "platform/stop_signals.h"
#include "platform/text-win32.h"

namespace platform {

using namespace process_internal;

namespace {

// A Windows handle with one owner.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(HANDLE handle = nullptr) {
    // Its own handle again would be closed here and then held, closed, by its owner.
    assert(!handle || handle == INVALID_HANDLE_VALUE || handle != handle_);
    if (handle_) CloseHandle(handle_);
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The extension of the file name at the end of `path` ("" without one), in lower case.
std::string extension_of(const std::string& path) {
  std::size_t dot = path.rfind('.');
  std::size_t separator = path.find_last_of("/\\:");
  if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) return {};
  return lower(path.substr(dot));
}

// The extensions of files that are started directly (programs) or through cmd.exe (command
// files), in the order that PATHEXT gives them; other kinds of file (scripts of other hosts)
// are not started.
std::vector<std::string> runnable_extensions() {
  static const char* const kRunnable[] = {".com", ".exe", ".bat", ".cmd"};
  const char* pathext = std::getenv("PATHEXT");
  std::vector<std::string> result;
  for (const std::string& listed :
       split_list(pathext && *pathext ? pathext : ".COM;.EXE;.BAT;.CMD", ';')) {
    std::string extension = lower(listed);
    bool runnable =
        std::find(std::begin(kRunnable), std::end(kRunnable), extension) != std::end(kRunnable);
    if (runnable && std::find(result.begin(), result.end(), extension) == result.end()) {
      result.push_back(extension);
    }
  }
  return result;
}

bool is_runnable(const std::string& path) {
  std::vector<std::string> runnable = runnable_extensions();
  return std::find(runnable.begin(), runnable.end(), extension_of(path)) != runnable.end();
}

enum class Candidate { kMissing, kNotExecutable, kExecutable };

// A directory counts as missing, as it does for the command interpreter's own search.
Candidate examine(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return Candidate::kMissing;
  }
  return is_runnable(path) ? Candidate::kExecutable : Candidate::kNotExecutable;
}

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return ENOEXEC;
    default:
      return EINVAL;
  }
}

std::string start_failure_text(const std::string& path, DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return path + " not found";
  if (error == ERROR_BAD_EXE_FORMAT) return path + " is not a program for this system";
  return path + " cannot be run: " + system_error_text(error);
}

// The command interpreter of the system, by its full path: never a cmd.exe of the current
// directory or of PATH, nor whatever COMSPEC names.
std::wstring command_interpreter() {
  wchar_t directory[MAX_PATH];
  UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return L"C:\\Windows\\System32\\cmd.exe";
  return std::wstring(directory, length) + L"\\cmd.exe";
}

// How to start `path` with `arguments`: the program itself, or cmd.exe for a command file.
struct Launch {
  std::wstring application;
  std::wstring command_line;
};

bool launch_for(const std::string& path, const std::string& program,
                const std::vector<std::string>& arguments, Launch* launch, std::string* error) {
  std::string ext = extension_of(path);
  std::string line;
  if (ext == ".cmd" || ext == ".bat") {
    if (!command_file_line(path, arguments, &line, error)) return false;
    launch->application = command_interpreter();
  } else {
    // argv[0] is the name the program was asked for, as on the other systems.
    if (!program_line(program, arguments, &line, error)) return false;
    launch->application = widen(path);
  }
  launch->command_line = widen(line);
  return true;
}

// The environment block for CreateProcessW: every entry, then an empty one.
std::wstring environment_block(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& entry : entries) {
    block += widen(entry);
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The null device, inheritable.
Handle null_device(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
}

// An inheritable copy of this process's standard error, or the null device when it has none.
Handle inheritable_error_output() {
  HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE copy = nullptr;
  if (own && own != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS)) {
    return Handle(copy);
  }
  return null_device(GENERIC_WRITE);
}

// Starts the process with exactly the three handles given as its standard ones and no other
// handle inherited. False with GetLastError set when it did not start.
bool create_process(Launch& launch, std::wstring* environment, DWORD flags, HANDLE input,
                    HANDLE output, PROCESS_INFORMATION* process) {
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = output;
  HANDLE inherited[2] = {input, output};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  bool listed = size > 0 && InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                UpdateProcThreadAttribute(
                    attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                    input == output ? sizeof(HANDLE) : sizeof inherited, nullptr, nullptr);
  if (listed) {
    startup.lpAttributeList = attributes;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  BOOL started = CreateProcessW(launch.application.c_str(), launch.command_line.data(), nullptr,
                                nullptr, TRUE, flags | CREATE_UNICODE_ENVIRONMENT,
                                environment ? environment->data() : nullptr, nullptr,
                                &startup.StartupInfo, process);
  DWORD error = GetLastError();
  if (listed) DeleteProcThreadAttributeList(attributes);
  SetLastError(error);
  return started;
}

// A pipe for the program's input: an overlapped end for this process, so that writing never
// blocks the wait for the program, and an inheritable one for the program.
bool make_input_pipe(Handle* ours, Handle* theirs) {
  static LONG counter = 0;
  wchar_t name[96];
  std::swprintf(name, 96, L"\\\\.\\pipe\\sentrel-input-%lu-%ld", GetCurrentProcessId(),
                InterlockedIncrement(&counter));
  ours->reset(CreateNamedPipeW(
      name, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr));
  if (!ours->valid()) return false;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  theirs->reset(
      CreateFileW(name, GENERIC_READ, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return theirs->valid();
}

// A job whose processes all end when its last handle closes: the program's own children end
// with it.
Handle make_job() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

// Feeds the input and waits for the process until the deadline or a stop request (a stop
// event, or a key pressed meanwhile: one waiting already is left to the wait between cycles).
// On a stop the program's process group gets Ctrl+Break, and `job` (or the process alone) is
// ended kStopGraceMs later if it has not ended by then.
Supervised supervise(HANDLE process, HANDLE job, Handle input_pipe, const std::string& input,
                     int timeout_ms) {
  const std::int64_t deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  const bool watch_keys = !key_pressed();
  Handle written_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED pending{};
  pending.hEvent = written_event.get();
  bool writing = false;
  std::size_t written = 0;
  bool stopping = false;
  std::int64_t kill_at = 0;
  if (input.empty() || !written_event.valid()) input_pipe.reset();
  auto stop_writing = [&] {
    if (writing) {
      CancelIoEx(input_pipe.get(), &pending);
      DWORD ignored = 0;
      GetOverlappedResult(input_pipe.get(), &pending, &ignored, TRUE);
      writing = false;
    }
    input_pipe.reset();  // end of input for the program
  };
  Supervised outcome = Supervised::kTimedOut;
  for (;;) {
    std::int64_t now = monotonic_ms();
    if (!stopping) {
      bool key = watch_keys && key_pressed();
      if (key || stop_requested()) {
        if (key) request_stop();
        stopping = true;
        kill_at = now + kStopGraceMs;
        GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, GetProcessId(process));
        stop_writing();
      }
    }
    if (stopping && now >= kill_at) {
      if (job) TerminateJobObject(job, 1);
      TerminateProcess(process, 1);
      WaitForSingleObject(process, INFINITE);
      outcome = Supervised::kStopped;
      break;
    }
    if (input_pipe.valid() && !writing) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - written, 65536));
      ResetEvent(pending.hEvent);
      // Completed at once or not, the event says when; an error is a reader gone.
      if (WriteFile(input_pipe.get(), input.data() + written, chunk, nullptr, &pending) ||
          GetLastError() == ERROR_IO_PENDING) {
        writing = true;
      } else {
        input_pipe.reset();
      }
    }
    std::int64_t left = (stopping ? kill_at : deadline) - now;
    if (left <= 0) break;
    if (!stopping && watch_keys) left = std::min(left, kKeyLookMs);
    HANDLE waits[3] = {process, static_cast<HANDLE>(stop_event()), pending.hEvent};
    DWORD count = writing ? 3 : 2;
    if (stopping) {
      // The stop event stays set: only the program's end and the writes matter now.
      waits[1] = pending.hEvent;
      count = writing ? 2 : 1;
    }
    DWORD woke = WaitForMultipleObjects(count, waits, FALSE, static_cast<DWORD>(left));
    if (woke == WAIT_OBJECT_0) {
      outcome = stopping ? Supervised::kStopped : Supervised::kEnded;
      break;
    }
    if (writing && woke == WAIT_OBJECT_0 + count - 1) {
      DWORD done = 0;
      writing = false;
      if (GetOverlappedResult(input_pipe.get(), &pending, &done, FALSE)) {
        written += done;
        assert(written <= input.size());
        if (written == input.size()) input_pipe.reset();
      } else {
        input_pipe.reset();
      }
      continue;
    }
    if (woke == WAIT_FAILED) Sleep(10);
  }
  stop_writing();
  return outcome;
}

}  // namespace

namespace process_internal {

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry && *entry; entry += wcslen(entry) + 1) {
    entries.push_back(narrow(entry));
  }
  if (block) FreeEnvironmentStringsW(block);
  return entries;
}

// "=C:" entries (a drive's current directory) keep their leading "=".
std::string variable_name(const std::string& entry) { return entry.substr(0, entry.find('=', 1)); }

// Names are matched without regard to case, as Windows does.
bool same_variable(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

std::string signal_text(const RunResult& result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result.status));
  return std::string("was ended by exception ") + code;
}

bool names_a_path(const std::string& program) {
  return program.find_first_of("/\\:") != std::string::npos;
}

std::vector<std::string> search_path() {
  const char* path = std::getenv("PATH");
  std::vector<std::string> directories;
  for (std::string directory : split_list(path ? path : "", ';')) {
    if (directory.size() >= 2 && directory.front() == '"' && directory.back() == '"') {
      directory = directory.substr(1, directory.size() - 2);
    }
    if (!directory.empty()) directories.push_back(directory);
  }
  return directories;
}

std::string in_directory(const std::string& directory, const std::string& program) {
  assert(!directory.empty());  // search_path leaves none empty
  char last = directory.back();
  return directory + (last == '\\' || last == '/' ? "" : "\\") + program;
}

// Looked for as given and, when it has no runnable extension, with each of PATHEXT's.
std::string program_file(const std::string& path, std::string* not_executable) {
  Candidate as_given = examine(path);
  if (as_given == Candidate::kExecutable) return path;
  if (as_given == Candidate::kNotExecutable && not_executable->empty()) *not_executable = path;
  if (is_runnable(path)) return {};
  for (const std::string& extension : runnable_extensions()) {
    if (examine(path + extension) == Candidate::kExecutable) return path + extension;
  }
  return {};
}

}  // namespace process_internal

RunResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& extra_environment,
                      int timeout_ms) {
  RunResult result;
  Located located = locate_program(program, false);
  if (located.path.empty()) {
    result.status = located.error;
    result.start_failure = located.why;
    return result;
  }
  const std::string& path = located.path;
  if (examine(path) != Candidate::kExecutable) {
    bool missing = examine(path) == Candidate::kMissing;
    result.status = missing ? ENOENT : EACCES;
    result.start_failure = path + (missing ? " not found" : " is not executable");
    return result;
  }
  Launch launch;
  std::string refused;
  if (!launch_for(path, program, arguments, &launch, &refused)) {
    result.status = EINVAL;
    result.start_failure = refused;
    return result;
  }
  std::wstring environment = environment_block(environment_with(extra_environment));
  Handle input_ours;
  Handle input_theirs;
  if (!make_input_pipe(&input_ours, &input_theirs)) {
    DWORD error = GetLastError();
    result.status = errno_of(error);
    result.start_failure = "no pipe for its input: " + system_error_text(error);
    return result;
  }
  Handle output = inheritable_error_output();
  Handle job = make_job();
  PROCESS_INFORMATION process{};
  // Suspended until it is in the job, so that no child of its own can escape it; a process
  // group of its own, so that Ctrl+C at the monitor's console is the monitor's alone.
  if (!create_process(launch, &environment, CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP,
                      input_theirs.get(), output.get(), &process)) {
    DWORD error = GetLastError();
    result.status = errno_of(error);
    result.start_failure = start_failure_text(path, error);
    return result;
  }
  Handle process_handle(process.hProcess);
  Handle thread(process.hThread);
  input_theirs.reset();
  output.reset();
  if (job.valid() && !AssignProcessToJobObject(job.get(), process_handle.get())) job.reset();
  ResumeThread(thread.get());
  Supervised outcome =
      supervise(process_handle.get(), job.get(), std::move(input_ours), input, timeout_ms);
  if (outcome != Supervised::kEnded) {
    if (job.valid()) TerminateJobObject(job.get(), 1);
    TerminateProcess(process_handle.get(), 1);
    WaitForSingleObject(process_handle.get(), INFINITE);
    result.outcome = outcome == Supervised::kStopped ? RunResult::kStopped : RunResult::kTimedOut;
    result.status = 0;
    return result;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_handle.get(), &code);
  // A status of the NTSTATUS error range is an exception that ended the program (an access
  // violation, a stack overflow), not one it chose.
  result.outcome = code >= 0xC0000000u ? RunResult::kSignaled : RunResult::kExited;
  result.status = static_cast<int>(code);
  return result;
}

bool start_detached(const std::string& program, const std::vector<std::string>& arguments,
                    std::string* error,
                    const std::vector<std::pair<std::string, std::string>>& extra_environment) {
  Located located = locate_program(program, true);
  if (located.path.empty()) {
    if (error) *error = program + ": " + located.why;
    return false;
  }
  const std::string& path = located.path;
  if (examine(path) != Candidate::kExecutable) {
    bool missing = examine(path) == Candidate::kMissing;
    if (error) *error = program + ": " + path + (missing ? " not found" : " is not executable");
    return false;
  }
  Launch launch;
  std::string refused;
  if (!launch_for(path, program, arguments, &launch, &refused)) {
    if (error) *error = program + ": " + refused;
    return false;
  }
  std::wstring environment = environment_block(environment_with(extra_environment));
  Handle input = null_device(GENERIC_READ);
  Handle output = inheritable_error_output();
  PROCESS_INFORMATION process{};
  // As "start" does: not waited for, in a process group of its own, outside the monitor's
  // job when there is one; no console window of its own pops up.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB;
  bool started =
      create_process(launch, &environment, flags, input.get(), output.get(), &process);
  if (!started && GetLastError() == ERROR_ACCESS_DENIED) {
    // A job that allows no breakaway: the program then stays in it.
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    started = create_process(launch, &environment, flags, input.get(), output.get(), &process);
  }
  if (!started) {
    if (error) *error = program + ": " + start_failure_text(path, GetLastError());
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

void reap_finished_children() {
  // Nothing to do: a process that ended is gone once the last handle to it closes, and the
  // monitor keeps none of a detached program.
}

}  // namespace platform
