#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <iostream>

#include "platform/console.h"

namespace platform {
namespace {

HANDLE handle_of(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool usable(HANDLE handle) { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }

// A key press that gives a character: what a byte on a terminal is. Key releases, Shift and
// the like, mouse and window events are not keys.
bool is_key(const INPUT_RECORD& record) {
  return record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
         record.Event.KeyEvent.uChar.UnicodeChar != 0;
}

// A key waits in the console input: the events before the first key, which nobody reads,
// are taken away so that they cannot fill the peek; the key itself stays.
bool console_key_waiting(HANDLE input) {
  for (;;) {
    INPUT_RECORD records[64];
    DWORD count = 0;
    if (!PeekConsoleInputW(input, records, 64, &count) || count == 0) return false;
    DWORD before_key = 0;
    while (before_key < count && !is_key(records[before_key])) ++before_key;
    if (before_key < count) return true;
    DWORD dropped = 0;
    if (!ReadConsoleInputW(input, records, count, &dropped) || dropped == 0) return false;
  }
}

}  // namespace

void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (usable(handle_of(fd))) continue;
    int opened = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (opened < 0) continue;
    if (opened != fd) {
      _dup2(opened, fd);
      _close(opened);
    }
  }
}

void clear_console() {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  // Output sent to a file or a pipe stays a clean log: only a console is cleared.
  if (!usable(output) || !GetConsoleScreenBufferInfo(output, &info)) return;
  std::cout << std::flush;
  // What "cls" does: the whole buffer (scroll-back included) blank in the current colours,
  // the cursor home.
  DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  COORD home{0, 0};
  DWORD written = 0;
  FillConsoleOutputCharacterW(output, L' ', cells, home, &written);
  FillConsoleOutputAttribute(output, info.wAttributes, cells, home, &written);
  SetConsoleCursorPosition(output, home);
}

std::size_t terminal_columns(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE output = handle_of(fd);
  if (!usable(output) || !GetConsoleScreenBufferInfo(output, &info)) return 0;
  return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

bool key_waiting(int fd) {
  HANDLE handle = handle_of(fd);
  if (!usable(handle)) return false;
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR: {
      // A console; any other character device (NUL) never has a key.
      DWORD mode = 0;
      return GetConsoleMode(handle, &mode) && console_key_waiting(handle);
    }
    case FILE_TYPE_PIPE: {
      DWORD available = 0;
      return PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) && available > 0;
    }
    case FILE_TYPE_DISK: {
      LARGE_INTEGER size{};
      LARGE_INTEGER position{};
      LARGE_INTEGER zero{};
      return GetFileSizeEx(handle, &size) &&
             SetFilePointerEx(handle, zero, &position, FILE_CURRENT) &&
             position.QuadPart < size.QuadPart;
    }
    default:
      return false;
  }
}

struct TerminalMode::Saved {
  DWORD mode = 0;
};

TerminalMode::TerminalMode(int fd) : fd_(fd) {
  HANDLE input = handle_of(fd_);
  DWORD mode = 0;
  if (!usable(input) || !GetConsoleMode(input, &mode)) return;
  // Each key at once and without echo; Ctrl+C stays a stop (processed input).
  DWORD raw = mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
  if (!SetConsoleMode(input, raw)) return;
  saved_ = std::make_unique<Saved>();
  saved_->mode = mode;
}

TerminalMode::~TerminalMode() {
  if (saved_) SetConsoleMode(handle_of(fd_), saved_->mode);
}

}  // namespace platform
