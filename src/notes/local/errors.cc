// Error texts of the layer's status codes. A failure may add a detail (a path, a file and
// line, a server name) to its code's text; the detail of the last failure of each code is
// kept, per thread, so that `error_text` can give the whole story after the throw.
#include <cstring>
#include <map>
#include <string>

#include "notes/local/session.h"
#include "notes/notes.h"

namespace notes_local {
namespace {

thread_local std::map<unsigned long, std::string> last_detail;

const char* base_text(unsigned long code) {
  using namespace notes_error;
  switch (code) {
    case kTextNotFound:
      return "text not found";
    case kSessionNotStarted:
      return "the Notes session is not started";
    case kSessionAlreadyStarted:
      return "the Notes session is already started";
    case kSettingsUnreadable:
      return "settings file cannot be read";
    case kSettingsMalformed:
      return "settings file is malformed";
    case kDatabaseNotFound:
      return "database file not found";
    case kNotADatabase:
      return "file is not a Notes database";
    case kDatabaseDamaged:
      return "database file is damaged";
    case kDatabaseBusy:
      return "database is busy";
    case kDatabaseFull:
      return "database or disk is full";
    case kDatabaseIo:
      return "database file cannot be read or written";
    case kDatabaseNotOpen:
      return "database is not open";
    case kDatabaseExists:
      return "database file already exists";
    case kDatabaseReadOnly:
      return "database file is read-only";
    case kDatabaseFailure:
      return "database operation failed";
    case kViewNotFound:
      return "view not found";
    case kViewNotOpen:
      return "view is not open";
    case kEntryOutOfRange:
      return "view entry index is out of range";
    case kNullHandle:
      return "handle refers to no object";
    case kDocumentNotFound:
      return "document not found";
    case kDocumentNotOpen:
      return "document is not open";
    case kItemExists:
      return "item already exists";
    case kItemNotFound:
      return "item not found";
    case kBadArgument:
      return "invalid argument";
    case kBadItemName:
      return "invalid item name";
    case kNotANumber:
      return "text is not a number";
    case kTextPosition:
      return "position is outside the text";
    case kServerUnknown:
      return "server name has no connection";
    case kServerRefused:
      return "server refused the connection";
    case kServerTimeout:
      return "server did not answer in time";
    case kServerReplyTooLong:
      return "server reply is longer than 1 MiB";
    case kServerUnreachable:
      return "server cannot be reached";
    case kServerClosed:
      return "server closed the connection without a complete reply";
    case kAgentNotFound:
      return "agent not found";
    case kAgentNotOpen:
      return "agent is not open";
    case kAgentStartFailed:
      return "agent program could not be started";
    case kAgentFailed:
      return "agent program failed";
    case kAgentTimeout:
      return "agent program ran too long and was stopped";
    default:
      return nullptr;
  }
}

}  // namespace

void fail(unsigned long code, const std::string& detail) {
  if (detail.empty())
    last_detail.erase(code);
  else
    last_detail[code] = detail;
  throw code;
}

}  // namespace notes_local

void error_text(unsigned long code, char* buffer, std::size_t size, int /*reserved*/) {
  if (buffer == nullptr || size == 0) return;
  const char* base = notes_local::base_text(code);
  std::string text;
  if (base) {
    text = base;
  } else {
    char unknown[64];
    std::snprintf(unknown, sizeof unknown, "unknown Notes error 0x%lX", code);
    text = unknown;
  }
  auto detail = notes_local::last_detail.find(code);
  if (detail != notes_local::last_detail.end()) text += ": " + detail->second;
  std::size_t length = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}
