#include "services/sessions/guidance/state.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "domain/named_mutex.hpp"
#include "obs/log/log.hpp"

namespace pn::guidance {
namespace {

struct Negotiation {
  std::uint64_t created_seq = 0;
  std::optional<ControlWireKind> active_wire;

  // Idle: nobody follows it and nothing is decided on it. Followers and
  // decisions arrive with the path pick; until then every record is idle.
  bool idle() const { return true; }
};

struct Registry {
  std::map<std::string, Negotiation, std::less<>> negotiations;
  std::uint64_t next_seq = 1;
};

Mutex<Registry>& registry() {
  static Mutex<Registry> r("guidance registry lock");
  return r;
}

// Finds or creates the negotiation of `key`; a new one at the cap first
// evicts the idle record with the smallest creation number. `crowded` gets
// the count when no record could be evicted (logged once the lock is released).
Negotiation& track(Registry& r, std::string_view key, std::optional<std::size_t>& crowded) {
  if (auto it = r.negotiations.find(key); it != r.negotiations.end()) return it->second;
  if (r.negotiations.size() >= kNegotiationCap) {
    auto oldest = r.negotiations.end();
    std::uint64_t oldest_seq = std::numeric_limits<std::uint64_t>::max();
    for (auto it = r.negotiations.begin(); it != r.negotiations.end(); ++it) {
      if (it->second.idle() && it->second.created_seq < oldest_seq) {
        oldest = it;
        oldest_seq = it->second.created_seq;
      }
    }
    if (oldest != r.negotiations.end()) {
      r.negotiations.erase(oldest);
    } else {
      crowded = r.negotiations.size();
    }
  }
  auto [it, _] = r.negotiations.emplace(std::string(key), Negotiation{r.next_seq++, std::nullopt});
  return it->second;
}

}  // namespace

void record_active_wire(std::string_view key, ControlWireKind kind) {
  std::optional<std::size_t> crowded;
  {
    auto r = registry().lock();
    track(*r, key, crowded).active_wire = kind;
  }
  if (crowded)
    log::warn("pn::svc::sessions", {{"tracked", std::to_string(*crowded)}},
              "every tracked negotiation is live — the cap evicted nothing");
}

std::optional<ControlWireKind> recorded_active_wire(std::string_view key) {
  auto r = registry().lock();
  auto it = r->negotiations.find(key);
  if (it == r->negotiations.end()) return std::nullopt;
  return it->second.active_wire;
}

std::size_t tracked_negotiations() { return registry().lock()->negotiations.size(); }

}  // namespace pn::guidance
