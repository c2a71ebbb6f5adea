#pragma once
// ReplayCache: session ids seen within the last five minutes, stamped with
// the wall clock. A receiver keeps three: the session-hello cache (shared
// with the other receive paths), the completed-session cache and the
// cert-link candidates cache. The hello cache also keeps the ephemeral key
// of each hello it admitted under an id: a retry of an unfinished session
// comes with a fresh one, a replay with one already seen.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "domain/named_mutex.hpp"
#include "platform/clock/clock.hpp"

namespace pn::sessions {

inline constexpr std::int64_t kReplayWindowMs = 300'000;
inline constexpr std::size_t kReplayCapacity = 4096;
// Hellos kept per id; older ones are forgotten first.
inline constexpr std::size_t kHelloKeysPerId = 16;

enum class HelloAdmit : std::uint8_t { Fresh, Retry, Replay };

class ReplayCache {
 public:
  using Id = std::array<std::uint8_t, 16>;
  using HelloKey = std::array<std::uint8_t, 32>;

  // What names one hello: its ephemeral key (the decoded bytes when they
  // decode, so that another spelling of the same key is no fresh hello).
  static HelloKey hello_key(std::string_view eph_pub);

  explicit ReplayCache(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // False (and nothing changed) when the id was recorded within the window;
  // else stamps it now and answers true.
  bool remember(const Id& id);
  bool seen_recently(const Id& id);
  void record(const Id& id);
  void forget(const Id& id);
  std::size_t size();
  // Whether this very hello was admitted under the id within the window.
  bool seen_hello(const Id& id, const HelloKey& key);
  // Fresh: a new id, now recorded. Retry: a known id with a hello not seen
  // under it, now recorded too. Replay: a hello seen before under the id, or
  // an id recorded by a path that admits no retry; nothing changes.
  HelloAdmit remember_hello(const Id& id, const HelloKey& key);

 private:
  struct Entry {
    std::int64_t stamp = 0;
    std::vector<HelloKey> hellos;
  };
  // Under the lock.
  static Entry& insert(std::map<Id, Entry>& map, const Id& id, std::int64_t now);

  std::shared_ptr<Clock> clock_;
  Mutex<std::map<Id, Entry>> stamps_{"replay cache lock"};
};

}  // namespace pn::sessions
