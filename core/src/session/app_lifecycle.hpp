#pragma once
// The application's foreground/background state: one process-wide row of
// the app_lifecycle table, updated by numbered edges so that an edge that
// arrives late (a lower number) is refused as stale.

#include <cstdint>
#include <optional>

#include "domain/sm/tables.hpp"

namespace pn::app_lifecycle {

struct LifecycleEdge {
  std::int64_t since_ms = 0;  // monotonic, when the current state began
  std::uint64_t seq = 0;      // the last edge the row accepted
  sm::AppLifecycleSpec::State state = sm::AppLifecycleSpec::State::Foreground;
};

// True when the row changed state. A repeated edge keeps since_ms and seq.
bool record_edge(bool background, std::uint64_t seq);

// Raises the row's seq to `seq` when it is lower (nothing without a row).
void raise_seq(std::uint64_t seq);

std::optional<LifecycleEdge> current_edge();

}  // namespace pn::app_lifecycle
