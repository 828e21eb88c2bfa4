/*
 * Gets a check its server document while the database may be failing for a time. read_for_check
 * loops: it reads, and on a passing failure either falls back on a document already in memory or
 * pauses and reads again until the time allowed runs out. The flag outage_said, which
 * note_document_read also clears, keeps an outage to one line on standard error until a read goes
 * through.
 */
#include "monitor/outage_reads.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>

#include "alerts/alert_dispatch.h"
#include "notes/notes_admin.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/printable.h"
#include "platform/stop_signals.h"

namespace {

constexpr std::int64_t kFirstPauseMs = 100;
constexpr std::int64_t kLongestPauseMs = 2000;
// A database in PostgreSQL is waited for while the lease holds; should the lease go on being
// renewed while the reads still fail (statements that outrun their bound), no longer than this.
constexpr std::int64_t kLongestDatabaseWaitMs = 60000;

// The outage said and not over yet: a read that fails meanwhile says nothing more.
bool outage_said = false;

bool read_failed_for_a_while(unsigned long code) {
  return code == notes_error::kDatabaseUnreachable || code == notes_error::kDatabaseIo;
}

std::string error_message(unsigned long code) {
  char text[1024];
  // Leaves an empty string should error_text write nothing.
  text[0] = '\0';
  error_text(code, text, sizeof text, kReserved);
  return text;
}

void say_outage(LNDatabase& database, unsigned long code) {
  // The first failure picks the wording: if the code changes within the same outage, nothing more
  // is said.
  if (outage_said) return;
  outage_said = true;
  std::cerr << platform::printable(database_path(database))
            << ": a server document could not be read (" << error_message(code) << "): ";
  if (code == notes_error::kDatabaseIo) {
    std::cerr << "it is read again for up to " << kFileReadWaitMs / 1000
              << " s before the cycle ends" << std::endl;
    return;
  }
  std::cerr << "the cycle goes on, checking the servers from the documents read so far and "
               "the others once the database answers again, while the lease holds; results "
               "that cannot be stored now are kept and stored at the next check"
            << std::endl;
}

bool stop_came() { return platform::stop_requested() || platform::key_pressed(); }

}  // namespace

void note_document_read() { outage_said = false; }

CheckBasis read_for_check(LNDatabase& database, const LNVFEntry& entry, AheadCheck& ahead,
                          UnstoredResults* unstored, LNDocument& document) {
  const std::int64_t start_ms = platform::monotonic_ms();
  std::int64_t backoff_ms = kFirstPauseMs;
  for (;;) {
    std::int64_t pause_ms = backoff_ms;
    try {
      entry_document(entry, document);
      open_document(document, kNoOptions);
      // Closed only once the new read has gone through, since until then it is the fallback for an
      // unreachable database.
      if (note_is_open(ahead.document)) close_document(ahead.document);
      outage_said = false;
      return CheckBasis::kRead;
    } catch (unsigned long code) {
      if (!read_failed_for_a_while(code)) throw;
      say_outage(database, code);
      if (code == notes_error::kDatabaseUnreachable) {
        if (note_is_open(ahead.document)) {
          document = ahead.document;
          return CheckBasis::kReadAhead;
        }
        if (unstored) {
          auto kept = unstored->from_last_cycle.find(entry_note_id(entry));
          if (kept != unstored->from_last_cycle.end()) {
            document = kept->second;
            // Taken out so that the same kept document is not handed to a later check again.
            unstored->from_last_cycle.erase(kept);
            return CheckBasis::kUnstored;
          }
        }
      }
      const std::int64_t waited = platform::monotonic_ms() - start_ms;
      const std::int64_t longest =
          code == notes_error::kDatabaseIo ? kFileReadWaitMs : kLongestDatabaseWaitMs;
      // The bound is tested first, so the remainder below is above zero: a file read with 9100 ms
      // waited pauses 900 ms, not 2000.
      if (!may_act_now() || waited >= longest) throw;
      pause_ms = std::min(pause_ms, longest - waited);
    }
    // Asked before and after the pause, so a stop ends the wait without another read.
    if (stop_came() || platform::pause_ms(static_cast<std::uint32_t>(pause_ms)) || stop_came())
      throw StoppedWhileWaiting();
    // The pauses grow as 100, 200, 400, 800, 1600 and then stay at 2000 ms.
    backoff_ms = std::min(backoff_ms * 2, kLongestPauseMs);
  }
}
