/*
 * Decides which connections hold a slot and which one gives way when the cap or a host's share is
 * full. Each slot keeps its phase and the clock readings behind it; try_enter compares these
 * across the slots to find one that has stalled. The gate's mutex guards the list and a slot's own
 * mutex its state, and where both are held the gate's is taken first. BodyBudget is a separate
 * counter of buffered bytes.
 */
#include "transports/lan/server/gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::transports::lan {

// A slot can be shed before it has a closer to run. Storing the closer and reading shed_ under one
// lock means that either this call or try_enter closes the connection. Both may do so when they
// overlap, so the closer has to bear a second call.
void ConnectionSlot::set_closer(std::function<void()> closer) {
  bool close_now = false;
  {
    std::lock_guard lock(mutex_);
    closer_ = std::move(closer);
    close_now = shed_;
  }
  if (close_now) closer_();
}

// The shed check and the phase change share the mutex with try_enter's claim, so a slot is never
// shed while it is Serving.
bool ConnectionSlot::serving() {
  std::lock_guard lock(mutex_);
  if (shed_) return false;
  phase_ = Phase::Serving;
  return true;
}

void ConnectionSlot::reading(std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  phase_ = Phase::Reading;
  since_ = now_ms;
}

void ConnectionSlot::body(std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  phase_ = Phase::Body;
  since_ = now_ms;
  paid_ = now_ms;
}

void ConnectionSlot::body_bytes(std::uint64_t n, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::Body || floor_ == 0) return;
  // Each byte carries the body 1/floor s further; no more than a shed delay
  // may be banked ahead, so a body that stops stalls soon whatever came before.
  const std::int64_t carried = static_cast<std::int64_t>(std::min<std::uint64_t>(n, 1ull << 40) * 1000 / floor_);
  // At a floor of 1000 bytes per second, 500 bytes move paid_ on by 500 ms. With a shed delay of
  // 3000 ms it stops at now + 3000, so a body that falls silent counts as stalled at most 6000 ms
  // after its last bytes.
  paid_ = std::min(paid_ + carried, now_ms + shed_ms_);
}

bool ConnectionSlot::shed() const {
  std::lock_guard lock(mutex_);
  return shed_;
}

std::int64_t ConnectionSlot::stalled_for(std::int64_t now, std::int64_t shed_ms) const {
  switch (phase_) {
    case Phase::Reading: return now - since_ - shed_ms;
    case Phase::Body: return floor_ == 0 ? -1 : now - paid_ - shed_ms;
    case Phase::Serving: return -1;
  }
  return -1;
}

std::string host_group(const boost::asio::ip::address& source) {
  if (source.is_v6() && source.to_v6().is_v4_mapped())
    return host_group(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, source.to_v6()));
  if (source.is_v4()) {
    auto b = source.to_v4().to_bytes();
    return fmt::format("net:{}.{}.{}", b[0], b[1], b[2]);
  }
  auto b = source.to_v6().to_bytes();
  return fmt::format("net:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                     b[7]);
}

std::string ConnectionGate::host_of(const boost::asio::ip::address& source, bool& peer) const {
  peer = false;
  if (limits_.peer_of)
    if (auto id = limits_.peer_of(source)) {
      peer = true;
      return "peer:" + *id;
    }
  if (!limits_.group_subnets) return "addr:" + source.to_string();
  return host_group(source);
}

std::shared_ptr<ConnectionSlot> ConnectionGate::try_enter(const boost::asio::ip::address& source, Entry entry) {
  const std::int64_t now = clock_->monotonic_ms();
  const std::int64_t shed_ms = limits_.shed_after.count();
  bool peer = false;
  const std::string host = host_of(source, peer);
  std::shared_ptr<ConnectionSlot> victim;
  auto fresh = std::make_shared<ConnectionSlot>(host, peer, now, limits_.body_floor, shed_ms);
  fresh->source_ = source;
  {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::size_t> held;
    for (const auto& s : slots_) ++held[s->host_];
    const bool host_full = held[host] >= limits_.per_source;
    if ((host_full || slots_.size() >= limits_.cap) && entry == Entry::FreeRoom) return nullptr;
    if (host_full || slots_.size() >= limits_.cap) {
      // Whom a newcomer may take: the most stalled slot (of its own host when
      // its share is what is full); strangers' before peers'. A peer's
      // newcomer at the cap takes a stranger's slot that is not serving,
      // oldest first, of the host holding the most, before it is refused.
      std::int64_t worst = -1;
      bool worst_peer = true;
      std::shared_ptr<ConnectionSlot> idle;
      std::size_t idle_held = 0;
      std::int64_t idle_since = 0;
      for (const auto& s : slots_) {
        // With the host's own share full, freeing another host's slot would not help, so only its
        // own are candidates.
        if (host_full && s->host_ != host) continue;
        std::lock_guard slot_lock(s->mutex_);
        if (s->shed_) continue;
        const std::int64_t stalled = s->stalled_for(now, shed_ms);
        // A stranger stalled by 10 ms is taken before a peer stalled by 5000 ms; the longer stall
        // decides only between two of a kind.
        if (stalled >= 0 && (!victim || (worst_peer && !s->peer_) || (worst_peer == s->peer_ && stalled > worst))) {
          victim = s;
          worst = stalled;
          worst_peer = s->peer_;
        }
        if (!host_full && peer && !s->peer_ && s->phase_ != ConnectionSlot::Phase::Serving) {
          const std::size_t h = held[s->host_];
          if (!idle || h > idle_held || (h == idle_held && s->since_ < idle_since)) {
            idle = s;
            idle_held = h;
            idle_since = s->since_;
          }
        }
      }
      if (!victim) victim = std::move(idle);
      // Claimed under its own lock: a slot that began serving meanwhile stays.
      if (victim) {
        std::lock_guard slot_lock(victim->mutex_);
        if (victim->phase_ == ConnectionSlot::Phase::Serving)
          victim.reset();
        else
          victim->shed_ = true;
      }
      if (!victim) {
        if (entry == Entry::Waiter) return nullptr;
        log::debug(log_targets::wire_lan,
                   {{"live", std::to_string(slots_.size())}, {"from_host", std::to_string(held[host])}},
                   "a connection past the cap found no stalled slot to take and was closed at once");
        return nullptr;
      }
      // The slot leaves the list before its connection has ended, so a later leave() for it finds
      // nothing to remove and changes no count.
      slots_.remove(victim);
    }
    slots_.push_back(fresh);
  }
  // The closer runs with both locks released, so it may call leave() without a deadlock. If it is
  // still empty, set_closer will find shed_ set and close the connection then.
  if (victim) {
    std::function<void()> closer;
    {
      std::lock_guard lock(victim->mutex_);
      closer = victim->closer_;
    }
    log::debug(log_targets::wire_lan, {{"host", victim->host_}},
               "a stalled or idle connection was closed to make room for a newcomer");
    if (closer) closer();
  }
  return fresh;
}

void ConnectionGate::leave(const std::shared_ptr<ConnectionSlot>& slot) {
  std::lock_guard lock(mutex_);
  slots_.remove(slot);
}

std::size_t ConnectionGate::live() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

GateHoldings ConnectionGate::holdings() const {
  GateHoldings held;
  std::lock_guard lock(mutex_);
  for (const auto& s : slots_) {
    ++held.by_host[s->host_];
    ++held.by_address[s->source_];
  }
  return held;
}

std::size_t GateHoldings::of_host(const std::string& host) const {
  const auto it = by_host.find(host);
  return it == by_host.end() ? 0 : it->second;
}

std::size_t GateHoldings::of_address(const boost::asio::ip::address& source) const {
  const auto it = by_address.find(source);
  return it == by_address.end() ? 0 : it->second;
}

bool BodyBudget::take(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  // Comparing with what is left avoids overflow in used_ + n, and used_ never exceeds total_, so
  // the subtraction cannot wrap. With 100 in total and 70 used, 30 is granted and 31 refused.
  if (n > total_ - used_) return false;
  used_ += n;
  return true;
}

void BodyBudget::give_back(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  // Clamped so that giving back more than is held ends at zero instead of wrapping to a huge
  // count.
  used_ -= std::min(n, used_);
}

std::uint64_t BodyBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace pn::transports::lan
