#include <windows.h>

#include <atomic>

#include "platform/stop_event-win32.h"
#include "platform/stop_signals.h"

namespace platform {
namespace {

std::atomic<bool> stop_flag{false};
// Set when the StopSignals goes: a console window that is closing waits for it, since the
// system ends the process as soon as the handler returns.
HANDLE finished_event = nullptr;

HANDLE make_event() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      stop_flag = true;
      SetEvent(stop_event());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop_flag = true;
      SetEvent(stop_event());
      // The system allows a few seconds after a close: time for the document under check
      // to be stored and the run to end as after a key.
      if (finished_event) WaitForSingleObject(finished_event, 4000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void* stop_event() {
  static HANDLE event = make_event();
  return event;
}

struct StopSignals::Saved {};

StopSignals::StopSignals(Hangup) {
  stop_flag = false;
  ResetEvent(stop_event());
  if (!finished_event) finished_event = make_event();
  ResetEvent(finished_event);
  // A program started in a new process group begins with Ctrl+C ignored; the monitor must
  // stop on it.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  if (finished_event) SetEvent(finished_event);
}

void ignore_broken_pipes() {}

void ignore_file_size_limit() {}

bool stop_requested() { return stop_flag; }

bool take_reload_request() { return false; }

void request_stop() {
  stop_flag = true;
  SetEvent(stop_event());
}

}  // namespace platform
