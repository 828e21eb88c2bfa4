// Error texts of the layer's status codes. A failure may add a detail (a path, a file and
// line, a server name) to its code's text; the detail of the last failure of each code is
// kept, per thread, so that `error_text` can give the whole story after the throw.
#include "notes/local/errors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "notes/local/session.h"
#include "notes/notes.h"

namespace notes_local {
namespace {

// Each thread sees only the details of its own failures. An outcome that came from the exchange
// loop's thread therefore has to be passed to `fail` again on the collecting thread, as
// `early_exchanges_reply` does.
thread_local std::map<unsigned long, std::string> last_detail;

using namespace notes_error;

constexpr ErrorText kErrorTexts[] = {
    {kTextNotFound, "text not found"},
    {kSessionNotStarted, "the Notes session is not started"},
    {kSessionAlreadyStarted, "the Notes session is already started"},
    {kSettingsUnreadable, "settings file cannot be read"},
    {kSettingsMalformed, "settings file is malformed"},
    {kDatabaseNotFound, "database file not found"},
    {kNotADatabase, "file is not a Notes database"},
    {kDatabaseDamaged, "database file is damaged"},
    {kDatabaseBusy, "database is busy"},
    {kDatabaseFull, "the disk or file system of the database is full"},
    {kDatabaseIo, "database file cannot be read or written"},
    {kDatabaseNotOpen, "database is not open"},
    {kDatabaseExists, "database file already exists"},
    {kDatabaseReadOnly, "database file is read-only"},
    {kDatabaseFailure, "database operation failed"},
    {kDatabaseReplaced, "database file was replaced since it was opened"},
    {kDatabaseUnreachable, "database server cannot be reached"},
    {kLeaseNotHeld, "this monitor no longer holds the lease of the database"},
    {kViewNotFound, "view not found"},
    {kViewNotOpen, "view is not open"},
    {kEntryOutOfRange, "view entry index is out of range"},
    {kNullHandle, "handle refers to no object"},
    {kDocumentNotFound, "document not found"},
    {kDocumentNotOpen, "document is not open"},
    {kItemExists, "item already exists"},
    {kItemNotFound, "item not found"},
    {kBadArgument, "invalid argument"},
    {kBadItemName, "invalid item name"},
    {kNotANumber, "text is not a number"},
    {kTextPosition, "position is outside the text"},
    {kServerUnknown, "server name has no connection"},
    {kServerRefused, "server refused the connection"},
    {kServerTimeout, "server did not answer in time"},
    {kServerReplyTooLong, "server reply is longer than 1 MiB"},
    {kServerUnreachable, "server cannot be reached"},
    {kServerClosed, "server closed the connection without a complete reply"},
    {kAgentNotFound, "agent not found"},
    {kAgentNotOpen, "agent is not open"},
    {kAgentStartFailed, "agent program could not be started"},
    {kAgentFailed, "agent program failed"},
    {kAgentTimeout, "agent program ran too long and was stopped"},
};

// Null for a code without a row, which `error_text` turns into a message showing the number.
const char* base_text(unsigned long code) {
  for (const ErrorText& entry : kErrorTexts)
    if (entry.code == code) return entry.text;
  return nullptr;
}

}  // namespace

// The span points into a constant with static storage, so callers may keep it.
std::span<const ErrorText> error_texts() { return kErrorTexts; }

// Records the detail before throwing, so a handler on the same thread can get it from
// `error_text`. The thrown type is plain unsigned long, and handlers must catch exactly that.
void fail(unsigned long code, const std::string& detail) {
  // An empty detail must erase the old one, or this failure would be reported with the path or
  // server of an earlier one.
  if (detail.empty())
    last_detail.erase(code);
  else
    last_detail[code] = detail;
  throw code;
}

}  // namespace notes_local

void error_text(unsigned long code, char* buffer, std::size_t size, int /*reserved*/) {
  // Size 0 has to stop here: `size - 1` below would wrap around to a huge length.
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
  // Looked up without being removed, so repeated calls give the same text until the code next
  // fails on this thread.
  auto detail = notes_local::last_detail.find(code);
  if (detail != notes_local::last_detail.end()) text += ": " + detail->second;
  // One byte is kept for the terminator: "database is busy" with size 8 copies 7 bytes, giving
  // "databas".
  std::size_t length = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}
