// The flapping detector on a simulated farm, to choose its window and marks: each setting is
// run over the same farm of 2000 checks of 200 servers (a fixed seed): 40 that answer at
// random (a link that flaps hard), 60 that flip state with a chance of 1 in 5 a check (a link
// that flaps now and then), and 100 steady servers with real outages (a chance of 1 in 200 a
// check to start one, 3 to 30 checks long). With the default alert policy every unanswered
// check pages. Counters: `flap_pages` the pages of the flapping servers (of 60000 failing
// checks without the detector), `outages_missed` the real outages whose first failing check
// was held as flapping (must be 0), `outages` their count.
//
//   build/flap_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "alerts/flapping.h"

namespace {

struct Farm {
  std::vector<std::string> checks;  // per server, 'U' or 'D' a check
  std::vector<bool> steady;
};

Farm make_farm() {
  std::mt19937 random(20261231);
  std::uniform_real_distribution<double> chance(0, 1);
  std::uniform_int_distribution<int> length(3, 30);
  Farm farm;
  const int kChecks = 2000;
  for (int s = 0; s < 200; ++s) {
    std::string checks;
    bool up = true;
    int down_left = 0;
    for (int c = 0; c < kChecks; ++c) {
      if (s < 40) {
        up = chance(random) < 0.5;
      } else if (s < 100) {
        if (chance(random) < 0.2) up = !up;
      } else if (down_left > 0) {
        --down_left;
        up = down_left == 0;
      } else if (chance(random) < 0.005) {
        down_left = length(random);
        up = false;
      }
      checks += up ? 'U' : 'D';
    }
    farm.checks.push_back(checks);
    farm.steady.push_back(s >= 100);
  }
  return farm;
}

void BM_FlapDetection(benchmark::State& state) {
  static const Farm farm = make_farm();
  FlapSettings settings{state.range(0) != 0, static_cast<int>(state.range(0)),
                        static_cast<int>(state.range(1)), static_cast<int>(state.range(2))};
  double flap_pages = 0, missed = 0, outages = 0;
  for (auto _ : state) {
    flap_pages = missed = outages = 0;
    for (std::size_t s = 0; s < farm.checks.size(); ++s) {
      std::string results;
      bool flapping = false;
      char before = 'U';
      for (char check : farm.checks[s]) {
        bool page = check == 'D';
        if (settings.enabled) {
          double share = 0;
          FlapChange change = next_flap_state(settings, flapping, check == 'U', &results, &share);
          flapping = change == FlapChange::kStarted || change == FlapChange::kGoesOn;
          if (change == FlapChange::kStarted)
            page = true;
          else if (flapping)
            page = false;
        }
        if (farm.steady[s] && check == 'D' && before == 'U') {
          ++outages;
          if (!page) ++missed;
        }
        if (!farm.steady[s] && page) ++flap_pages;
        before = check;
      }
    }
    benchmark::DoNotOptimize(flap_pages);
  }
  state.counters["flap_pages"] = flap_pages;
  state.counters["outages_missed"] = missed;
  state.counters["outages"] = outages;
}

// window, high, low; window 0: the detector off.
BENCHMARK(BM_FlapDetection)
    ->Args({0, 0, 0})
    ->Args({10, 30, 15})
    ->Args({10, 40, 20})
    ->Args({10, 50, 25})
    ->Args({20, 10, 5})
    ->Args({20, 15, 5})
    ->Args({20, 20, 5})
    ->Args({20, 20, 10})
    ->Args({20, 25, 5})
    ->Args({20, 25, 10})
    ->Args({30, 20, 10})
    ->Args({20, 30, 15})
    ->Args({20, 40, 20})
    ->Args({20, 50, 25})
    ->Args({30, 30, 15})
    ->Args({30, 40, 20})
    ->Args({50, 40, 20});

}  // namespace

BENCHMARK_MAIN();
