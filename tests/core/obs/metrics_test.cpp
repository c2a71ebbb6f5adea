#include "obs/metrics/metrics.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pn::obs::metrics {
namespace {

TEST(Metrics, ThreadsCountingOneNewNameShareOneCounter) {
  Registry r;
  constexpr int kThreads = 8, kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) r.counter("test.raced")->increment();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.counter("test.raced")->value(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(r.snapshot()["counters"].size(), 1u);
}

TEST(Metrics, NearestRankQuantiles) {
  struct Case {
    std::vector<std::int64_t> samples;
    double q;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {{40, 10, 30, 20}, 0.5, 20}, {{10, 20, 30, 40}, 0.95, 40}, {{7}, 0.5, 7},        {{7}, 0.95, 7},
      {{}, 0.5, std::nullopt},     {{10, 20, 30}, 0.0, 10},      {{10, 20, 30}, 1.0, 30}, {{10, 20}, -1.0, 10},
      {{10, 20}, 5.0, 20},
  };
  for (const auto& c : cases) {
    Histogram h;
    for (auto s : c.samples) h.record(s);
    EXPECT_EQ(h.quantile(c.q), c.want) << "q=" << c.q << " n=" << c.samples.size();
  }
}

TEST(Metrics, SnapshotShowsEveryKindInNameOrder) {
  Registry r;
  r.counter("zeta.count")->increment();
  r.counter("alpha.count")->increment();
  r.counter("alpha.count")->increment();
  r.gauge("pair_state.outbox_depth")->set(-3);
  r.histogram("empty.hist");
  for (int v : {10, 20, 30, 40}) r.histogram("lat.hist")->record(v);
  EXPECT_EQ(r.snapshot().dump(),
            R"({"counters":{"alpha.count":2,"zeta.count":1},"gauges":{"pair_state.outbox_depth":-3},)"
            R"("histograms":{"empty.hist":{"n":0,"p50_ms":null,"p95_ms":null},)"
            R"("lat.hist":{"n":4,"p50_ms":20,"p95_ms":40}}})");
}

TEST(Metrics, ACounterThatNeverFiredIsAbsent) {
  Registry r;
  EXPECT_EQ(r.snapshot().dump(), R"({"counters":{},"gauges":{},"histograms":{}})");
}

}  // namespace
}  // namespace pn::obs::metrics
