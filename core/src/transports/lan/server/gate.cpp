#include "transports/lan/server/gate.hpp"

#include <algorithm>

#include "obs/log/log.hpp"

namespace pn::transports::lan {

namespace {
constexpr std::string_view kLog = "pn::wire::lan";
}

void ConnectionSlot::set_closer(std::function<void()> closer) {
  bool close_now = false;
  {
    std::lock_guard lock(mutex_);
    closer_ = std::move(closer);
    close_now = shed_;
  }
  if (close_now) closer_();
}

bool ConnectionSlot::serving() {
  std::lock_guard lock(mutex_);
  if (shed_) return false;
  reading_since_ = -1;
  return true;
}

void ConnectionSlot::reading(std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  reading_since_ = now_ms;
}

bool ConnectionSlot::shed() const {
  std::lock_guard lock(mutex_);
  return shed_;
}

std::shared_ptr<ConnectionSlot> ConnectionGate::try_enter(const boost::asio::ip::address& source) {
  const std::int64_t now = clock_->monotonic_ms();
  const std::int64_t stale_before = now - limits_.shed_after.count();
  std::shared_ptr<ConnectionSlot> victim;
  auto fresh = std::make_shared<ConnectionSlot>(source, now);
  {
    std::lock_guard lock(mutex_);
    std::size_t from_source = 0;
    for (const auto& s : slots_)
      if (s->source_ == source) ++from_source;
    const bool source_full = from_source >= limits_.per_source;
    if (source_full || slots_.size() >= limits_.cap) {
      // The stalest reader: of this source when its share is what is full.
      std::int64_t oldest = stale_before + 1;
      for (const auto& s : slots_) {
        if (source_full && s->source_ != source) continue;
        std::lock_guard slot_lock(s->mutex_);
        if (s->shed_ || s->reading_since_ < 0 || s->reading_since_ >= oldest) continue;
        oldest = s->reading_since_;
        victim = s;
      }
      // Claimed under its own lock: a slot that began serving meanwhile stays.
      if (victim) {
        std::lock_guard slot_lock(victim->mutex_);
        if (victim->reading_since_ < 0)
          victim.reset();
        else
          victim->shed_ = true;
      }
      if (!victim) {
        log::debug(kLog, {{"live", std::to_string(slots_.size())}, {"from_source", std::to_string(from_source)}},
                   "a connection past the cap found no stalled slot to take and was closed at once");
        return nullptr;
      }
      slots_.remove(victim);
    }
    slots_.push_back(fresh);
  }
  if (victim) {
    std::function<void()> closer;
    {
      std::lock_guard lock(victim->mutex_);
      closer = victim->closer_;
    }
    log::debug(kLog, "a connection stalled before its first request was closed to make room");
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

bool BodyBudget::take(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  if (n > total_ - used_) return false;
  used_ += n;
  return true;
}

void BodyBudget::give_back(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  used_ -= std::min(n, used_);
}

std::uint64_t BodyBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace pn::transports::lan
