// The process's started session, as the rest of the local layer sees it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "notes/local/settings.h"

namespace notes_local {

class ExchangeLoops;

struct SessionState {
  bool started = false;
  std::string data_directory;  // absolute, without a trailing slash
  Settings settings;
  // The threads of the early exchanges, started by the first one (under the mutex of
  // exchange_loops(), as checks may start on several threads); stopped when the session ends.
  std::shared_ptr<ExchangeLoops> exchange_loops;
};

// The started session. Throws notes_error::kSessionNotStarted when none is.
const SessionState& active_session();

// Throws `code` after recording `detail` as the detail of the code's message (see
// error_text).
[[noreturn]] void fail(unsigned long code, const std::string& detail = std::string());

// NOTES_DATA, else the current directory: absolute, without a trailing slash.
std::string data_directory_from_environment();
// notes.conf of that directory.
std::string settings_file_path(const std::string& data_directory);

// A path as the layer resolves it: absolute as given, relative to the data directory
// otherwise.
std::string resolve_path(const std::string& file);

}  // namespace notes_local
