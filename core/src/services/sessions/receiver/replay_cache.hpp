#pragma once
// ReplayCache: session ids seen within the last five minutes, stamped with
// the wall clock. A receiver keeps three: the session-hello cache (shared
// with the other receive paths), the completed-session cache and the
// cert-link candidates cache.

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "domain/named_mutex.hpp"
#include "platform/clock/clock.hpp"

namespace pn::sessions {

inline constexpr std::int64_t kReplayWindowMs = 300'000;
inline constexpr std::size_t kReplayCapacity = 4096;

class ReplayCache {
 public:
  using Id = std::array<std::uint8_t, 16>;

  explicit ReplayCache(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // False (and nothing changed) when the id was recorded within the window;
  // else stamps it now and answers true.
  bool remember(const Id& id);
  bool seen_recently(const Id& id);
  void record(const Id& id);
  void forget(const Id& id);
  std::size_t size();

 private:
  // Under the lock.
  static void insert(std::map<Id, std::int64_t>& map, const Id& id, std::int64_t now);

  std::shared_ptr<Clock> clock_;
  Mutex<std::map<Id, std::int64_t>> stamps_{"replay cache lock"};
};

}  // namespace pn::sessions
