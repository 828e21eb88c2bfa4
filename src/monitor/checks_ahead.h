// Servers' exchanges started ahead of their documents' turns, so that a cycle does not wait
// on one server's network after another (parallel_checks above 1).
//
// The documents are still checked one at a time, in view order, on the main thread; only the
// network work runs ahead. A server's exchanges start from what its document held when it was
// read ahead. At its turn the document read ahead serves as it is when nothing was written to
// the file since (document_is_current); otherwise it is read again, and the early exchanges
// serve only when the document still asks for the same ones (same "server", the same
// statistic lists).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "notes/notes.h"
#include "stats/statistic_check.h"

// What a server document asks of the network: the name to probe, whether it is watched at
// all, and the statistic lists its check sends commands from.
// The name that a document without "server" is checked under.
constexpr const char* kNoServerName = "no name";

// Its statistic lists are the base: the statistic check's rule reads them as they are.
struct ServerSnapshot : StatisticLists {
  LNString server;      // the first value of "server", or kNoServerName
  bool watched = true;  // "status" is not "0"
  bool has_status = false;

  friend bool operator==(const ServerSnapshot&, const ServerSnapshot&) = default;
};

// The first value of an item as text, as a text list read from it gives it.
struct FirstText {
  bool exists = false;     // the document has the item
  bool has_value = false;  // and it holds a value
  std::string text;        // that value, or empty
};

// Reads the snapshot of the open document. Throws the Notes error of a failing read.
ServerSnapshot read_snapshot(LNDocument& document);
// The snapshot of a document whose "server" and "status" hold these first values, and whose
// statistic lists these values, as text lists read from the items give them (nullopt: no
// such item).
ServerSnapshot snapshot_of(const FirstText& server, const FirstText& status,
                           std::optional<std::vector<std::string>> names,
                           std::optional<std::vector<std::string>> targets,
                           std::optional<std::vector<std::string>> comparisons);

// One entry's early exchanges: none (`check` null) when its document was not watched or could
// not be read ahead. `document` is the document as read ahead, still open, or null when it
// was not kept.
struct AheadCheck {
  ServerSnapshot snapshot;
  LNEarlyExchanges check;
  LNDocument document;
};

// The early checks of one cycle over `count` entries of `view`. With parallel_checks 1 it
// starts nothing. At most 16 × parallel_checks entries are read ahead of the one under work,
// and the layer holds at most 64 MiB of their replies (the rest wait in their sockets), so
// that what waits for the main thread stays bounded whatever the size of the view; of
// those, at most 2 × parallel_checks keep their documents open for their turns (the others
// are read again then). When it goes, every check still running is dropped (its socket
// closed).
class ChecksAhead {
 public:
  ChecksAhead(LNViewFolder& view, unsigned long count, int parallel_checks);
  ChecksAhead(const ChecksAhead&) = delete;
  ChecksAhead& operator=(const ChecksAhead&) = delete;

  // The early check of entry `index` (taken in view order), after starting those of the
  // entries behind it: at least parallel_checks of them, and more, up to the window, while
  // the exchanges of entry `index` itself go on.
  AheadCheck take(unsigned long index);
  // True when the take of entry `index` (the next one) waits for nothing: its exchanges have
  // all ended, or it was read ahead and is not watched.
  bool in_hand(unsigned long index) const;

 private:
  void start_next();

  LNViewFolder& view_;
  unsigned long count_;
  unsigned long in_flight_;  // entries started beyond the one under work, at least
  unsigned long window_;     // entries read ahead of the one under work, at most
  unsigned long next_ = 0;   // the next entry to read ahead
  unsigned long kept_limit_;  // documents kept open in started_, at most
  unsigned long kept_ = 0;    // entries of started_ whose document is kept
  std::deque<AheadCheck> started_;
};
