#include "monitor/checks_ahead.h"

#include <algorithm>
#include <utility>

#include "monitor/outage_reads.h"
#include "monitor/server_check_reading.h"
#include "schema/server_document.h"
#include "stats/statistic_check.h"

namespace {

constexpr unsigned long kWindowPerSlot = 16;
// When the main thread is the slower side, the reading runs about parallel_checks entries
// ahead: twice that many kept documents serve nearly every turn and bound what they hold.
constexpr unsigned long kKeptPerSlot = 2;
// Documents read ahead under one read lock (LNReadsTogether), at most: one lock for many
// reads, and still short enough never to hold a checkpoint back for long.
constexpr unsigned long kReadsTogether = 32;

}  // namespace

ServerSnapshot snapshot_of(const FirstText& server, const FirstText& status,
                           std::optional<std::vector<std::string>> names,
                           std::optional<std::vector<std::string>> targets,
                           std::optional<std::vector<std::string>> comparisons) {
  ServerSnapshot snapshot;
  snapshot.server = server.exists ? server.text : kNoServerName;
  snapshot.has_status = status.exists;
  if (status.exists)
    snapshot.watched = compare_text(status.text, status_code::kNotWatched, kNoOptions) != 0;
  snapshot.names = std::move(names);
  snapshot.targets = std::move(targets);
  snapshot.comparisons = std::move(comparisons);
  return snapshot;
}

ServerSnapshot read_snapshot(LNDocument& document) {
  return snapshot_of(first_text(document, item::kServer), first_text(document, item::kStatus),
                     item_texts(document, item::kStatName), item_texts(document, item::kStatValue),
                     item_texts(document, item::kStatCompare));
}

ChecksAhead::ChecksAhead(LNViewFolder& view, unsigned long count, int parallel_checks)
    : view_(view),
      count_(parallel_checks > 1 ? count : 0),
      in_flight_(static_cast<unsigned long>(parallel_checks)),
      window_(kWindowPerSlot * static_cast<unsigned long>(parallel_checks)),
      kept_limit_(kKeptPerSlot * static_cast<unsigned long>(parallel_checks)) {}

AheadCheck ChecksAhead::take(unsigned long index) {
  if (index >= count_) return AheadCheck();
  if (next_ < count_ && next_ <= index + in_flight_) {
    // Read a few more than needed while the lock is held, so that the next turns need none.
    unsigned long until = std::min(
        {count_, index + in_flight_ + std::min(kReadsTogether, in_flight_), index + window_ + 1});
    LNReadsTogether reads(view_);
    while (next_ < until) start_next();
  }
  auto more = [&] {
    return next_ < count_ && next_ <= index + window_ && !early_exchanges_done(started_.front().check);
  };
  while (more()) {
    LNReadsTogether reads(view_);
    for (unsigned long n = 0; n < kReadsTogether && more(); ++n) start_next();
  }
  AheadCheck head = std::move(started_.front());
  started_.pop_front();
  if (!head.document.is_null()) --kept_;
  return head;
}

bool ChecksAhead::in_hand(unsigned long index) const {
  if (index >= count_ || next_ <= index || started_.empty()) return false;
  const AheadCheck& head = started_.front();
  if (head.check.is_null()) return !head.document.is_null() && !head.snapshot.watched;
  return early_exchanges_done(head.check);
}

// Reads the next entry's document ahead and starts its exchanges. A document that cannot be
// read now gets none: its turn then does the check itself, and meets the failure itself (a
// database out of reach: outage_reads.h).
void ChecksAhead::start_next() {
  AheadCheck ahead;
  LNDocument reading;
  try {
    entry_document(view_entry(view_, next_), reading);
    open_document(reading, kNoOptions);
    note_document_read();
    ahead.snapshot = read_snapshot(reading);
    if (kept_ < kept_limit_) {
      ahead.document = reading;
      ++kept_;
    } else {
      close_document(reading);
    }
    const ServerSnapshot& s = ahead.snapshot;
    if (s.watched) {
      auto targets = s.targets ? *s.targets : std::vector<std::string>();
      start_early_exchanges(
          s.server, statistic_commands(s, s.has_status),
          [targets = std::move(targets)](std::size_t i, const LNString& reply) {
            return statistic_goes_on(StatisticTarget(targets[i]), reply);
          },
          ahead.check);
    }
  } catch (unsigned long) {
    if (note_is_open(reading)) close_document(reading);
    if (!ahead.document.is_null()) --kept_;
    ahead = AheadCheck();
  }
  started_.push_back(std::move(ahead));
  ++next_;
}
