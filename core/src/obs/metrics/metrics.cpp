#include "obs/metrics/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pn::obs::metrics {
namespace {

template <class T, class M>
std::shared_ptr<T> find_or_create(M& registry, std::string_view name) {
  auto map = registry.lock();
  auto it = map->find(name);
  if (it == map->end()) it = map->emplace(std::string(name), std::make_shared<T>()).first;
  return it->second;
}

}  // namespace

void Histogram::record(std::int64_t sample) { samples_.lock()->push_back(sample); }

std::size_t Histogram::count() { return samples_.lock()->size(); }

std::optional<std::int64_t> Histogram::quantile(double q) {
  std::vector<std::int64_t> copy = *samples_.lock();
  if (copy.empty()) return std::nullopt;
  std::sort(copy.begin(), copy.end());
  const double n = static_cast<double>(copy.size());
  const double r = std::ceil(q * n);
  std::uint64_t rank = 0;
  if (!(r > 0)) {
    rank = 0;  // below zero, or not a number
  } else if (r >= 18446744073709551616.0) {
    rank = std::numeric_limits<std::uint64_t>::max();
  } else {
    rank = static_cast<std::uint64_t>(r);
  }
  const std::size_t index = rank == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(rank, copy.size()) - 1);
  return copy[index];
}

std::shared_ptr<Counter> Registry::counter(std::string_view name) { return find_or_create<Counter>(counters_, name); }
std::shared_ptr<Gauge> Registry::gauge(std::string_view name) { return find_or_create<Gauge>(gauges_, name); }
std::shared_ptr<Histogram> Registry::histogram(std::string_view name) {
  return find_or_create<Histogram>(histograms_, name);
}

nlohmann::ordered_json Registry::snapshot() {
  nlohmann::ordered_json counters = nlohmann::ordered_json::object();
  {
    auto map = counters_.lock();
    for (const auto& [name, c] : *map) counters[name] = c->value();
  }
  nlohmann::ordered_json gauges = nlohmann::ordered_json::object();
  {
    auto map = gauges_.lock();
    for (const auto& [name, g] : *map) gauges[name] = g->value();
  }
  // Quantiles take each histogram's own lock; copy the handles first so the
  // registry lock is not held meanwhile.
  std::vector<std::pair<std::string, std::shared_ptr<Histogram>>> hs;
  {
    auto map = histograms_.lock();
    hs.assign(map->begin(), map->end());
  }
  nlohmann::ordered_json histograms = nlohmann::ordered_json::object();
  for (const auto& [name, h] : hs) {
    auto quant = [&](double q) -> nlohmann::ordered_json {
      auto v = h->quantile(q);
      return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    histograms[name] = {{"n", h->count()}, {"p50_ms", quant(0.5)}, {"p95_ms", quant(0.95)}};
  }
  return {{"counters", std::move(counters)}, {"gauges", std::move(gauges)}, {"histograms", std::move(histograms)}};
}

Registry& global() {
  static Registry* registry = new Registry();  // lives until the process ends
  return *registry;
}

}  // namespace pn::obs::metrics
