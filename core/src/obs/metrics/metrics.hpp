#pragma once
// Process-wide metrics: counters services bump, gauges holding a level and
// histograms of samples. Read out only into the diagnostic snapshot.
//
// Counting site, one line:   pn::obs::metrics::increment(metric::kJournalFlushes);
// Names are dotted "area.event" texts; the core's live in metric_names.hpp.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/named_mutex.hpp"

namespace pn::obs::metrics {

class Counter {
 public:
  void increment() { value_.fetch_add(1, std::memory_order_seq_cst); }
  std::uint64_t value() const { return value_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void set(std::int64_t v) { value_.store(v, std::memory_order_seq_cst); }
  std::int64_t value() const { return value_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<std::int64_t> value_{0};
};

class Histogram {
 public:
  void record(std::int64_t sample);
  std::size_t count();
  // Nearest-rank quantile for q in [0, 1]; nothing without samples.
  std::optional<std::int64_t> quantile(double q);

 private:
  Mutex<std::vector<std::int64_t>> samples_{"metrics histogram lock"};
};

// One set of registries. The core uses the process-wide one (global());
// tests may build their own.
class Registry {
 public:
  std::shared_ptr<Counter> counter(std::string_view name);
  std::shared_ptr<Gauge> gauge(std::string_view name);
  std::shared_ptr<Histogram> histogram(std::string_view name);

  // {"counters": {...}, "gauges": {...}, "histograms": {name: {n, p50_ms, p95_ms}}},
  // keys ascending; one registry locked at a time.
  nlohmann::ordered_json snapshot();

 private:
  template <class T>
  using Map = std::map<std::string, std::shared_ptr<T>, std::less<>>;
  Mutex<Map<Counter>> counters_{"metrics counters lock"};
  Mutex<Map<Gauge>> gauges_{"metrics gauges lock"};
  Mutex<Map<Histogram>> histograms_{"metrics histograms lock"};
};

Registry& global();

inline std::shared_ptr<Counter> counter(std::string_view name) { return global().counter(name); }
inline std::shared_ptr<Gauge> gauge(std::string_view name) { return global().gauge(name); }
inline std::shared_ptr<Histogram> histogram(std::string_view name) { return global().histogram(name); }
inline nlohmann::ordered_json snapshot() { return global().snapshot(); }

// The usual counting site: find or create the counter and add one.
inline void increment(std::string_view name) { counter(name)->increment(); }
inline std::uint64_t value(std::string_view name) { return counter(name)->value(); }
inline void set(std::string_view name, std::int64_t v) { gauge(name)->set(v); }
inline void record(std::string_view name, std::int64_t sample) { histogram(name)->record(sample); }

}  // namespace pn::obs::metrics
