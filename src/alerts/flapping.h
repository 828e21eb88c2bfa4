// Flapping: a server whose answers come and go faster than anyone can act on a page. Over its
// last results (kept in its document, newest last), each change of state counts, the recent
// ones more: the change between results i - 1 and i (1-based, i from 2 to the number kept)
// weighs i - 1, and the share is the weight of the changes over the weight of every place a
// change could be, in percent. Above the high mark the server is flapping: one page says so
// and no page of it runs until the share falls below the low mark, when it has settled and
// its alert policy starts again. No Notes operation happens here.
#pragma once

#include <string>

// The settings flap_detection, flap_window, flap_high_percent and flap_low_percent.
struct FlapSettings {
  bool enabled = false;
  // The defaults, from bench/flap_bench.cc: on its farm they cut the flapping servers' pages
  // from 100423 to 14570 and hold no first page of a real outage; a high mark of 15 already
  // held 9 of 930, so 25 keeps a margin, and a low mark of 5 keeps a server that still flips
  // now and then from settling and starting again.
  int window = 20;        // results kept, 3 to 200
  int high_percent = 25;  // above it: flapping
  int low_percent = 5;    // below it: settled
};

// Results as letters: 'U' answered, 'D' did not.
double flap_share_percent(const std::string& results);

enum class FlapChange {
  kNone,     // not flapping, and not starting to
  kStarted,  // the share went above the high mark: the one page of it
  kGoesOn,   // flapping, and still at or above the low mark
  kSettled,  // was flapping, and fell below the low mark
};

// Adds this check's result to `*results` (cut to the window, oldest first out) and decides
// from the share, and whether the server was flapping, what becomes of it. Garbage in
// `*results` (a letter other than U and D) is dropped.
FlapChange next_flap_state(const FlapSettings& settings, bool was_flapping, bool answered,
                           std::string* results, double* share_percent);
