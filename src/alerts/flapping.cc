/*
 * Scores a string of check results by where neighbouring letters differ, and turns that score and
 * the previous flapping state into the next one.
 */
#include "alerts/flapping.h"

#include <algorithm>

double flap_share_percent(const std::string& results) {
  // Without a neighbouring pair `possible` would stay 0, and the division below would be 0 by 0.
  if (results.size() < 2) return 0;
  double changed = 0, possible = 0;
  for (std::size_t i = 1; i < results.size(); ++i) {
    double weight = static_cast<double>(i);
    possible += weight;
    if (results[i] != results[i - 1]) changed += weight;
  }
  return 100 * changed / possible;
}

FlapChange next_flap_state(const FlapSettings& settings, bool was_flapping, bool answered,
                           std::string* results, double* share_percent) {
  // Dropped before the cut, so that garbage takes no place in the window.
  std::erase_if(*results, [](char c) { return c != 'U' && c != 'D'; });
  results->push_back(answered ? 'U' : 'D');
  std::size_t window = static_cast<std::size_t>(std::max(settings.window, 2));
  if (results->size() > window) results->erase(0, results->size() - window);
  *share_percent = flap_share_percent(*results);
  // Both comparisons are strict: a share equal to the mark leaves the state as it was.
  if (was_flapping)
    return *share_percent < settings.low_percent ? FlapChange::kSettled : FlapChange::kGoesOn;
  return *share_percent > settings.high_percent ? FlapChange::kStarted : FlapChange::kNone;
}
