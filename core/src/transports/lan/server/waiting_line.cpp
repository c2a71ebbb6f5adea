#include "transports/lan/server/waiting_line.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace pn::transports::lan {

WaitingLine::Place::~Place() {
  if (auto line = line_.lock()) line->drop(*this);
}

void WaitingLine::drop(Place& place) {
  std::shared_ptr<ConnectionSlot> untaken;
  {
    std::lock_guard lock(mutex_);
    if (place.queued_) line_.remove(&place);
    place.queued_ = false;
    untaken = std::move(place.slot_);
  }
  if (untaken) leave(untaken);
}

std::shared_ptr<ConnectionSlot> WaitingLine::try_enter(const boost::asio::ip::address& source) {
  // Those already waiting come first: a newcomer takes only what they leave.
  if (waiting() > 0) hand_over(true);
  return gate_->try_enter(source);
}

std::shared_ptr<WaitingLine::Place> WaitingLine::join(const boost::asio::ip::address& source) {
  bool peer = false;
  std::string host = gate_->host_of(source, peer);
  std::lock_guard lock(mutex_);
  if (line_.size() >= limits_.total) return nullptr;
  const auto of_host = std::count_if(line_.begin(), line_.end(), [&](const Place* p) { return p->host_ == host; });
  if (static_cast<std::size_t>(of_host) >= limits_.per_host) return nullptr;
  std::shared_ptr<Place> place(new Place(weak_from_this(), source, std::move(host)));
  line_.push_back(place.get());
  return place;
}

void WaitingLine::hand_over(bool may_shed) {
  std::vector<std::shared_ptr<async_runtime::Wakeup>> woken;
  {
    std::lock_guard lock(mutex_);
    // A host the gate turned away this pass is not asked again in it: the
    // gate judges a host's waiters alike.
    std::set<std::string> turned_away;
    const auto entry = may_shed ? ConnectionGate::Entry::Waiter : ConnectionGate::Entry::FreeRoom;
    for (;;) {
      // The waiter whose host holds the fewest slots, then whose address
      // does, the oldest of those: a host (or one address of a /24) that
      // keeps its waiters queued cannot keep a newer one from elsewhere
      // behind them until its wait runs out.
      const GateHoldings held = gate_->holdings();
      auto best = line_.end();
      std::pair<std::size_t, std::size_t> best_rank;
      for (auto it = line_.begin(); it != line_.end(); ++it) {
        const Place* p = *it;
        if (turned_away.contains(p->host_)) continue;
        const std::pair rank{held.of_host(p->host_), held.of_address(p->source_)};
        if (best == line_.end() || rank < best_rank) {
          best = it;
          best_rank = rank;
        }
      }
      if (best == line_.end()) break;
      Place* p = *best;
      auto slot = gate_->try_enter(p->source_, entry);
      if (!slot) {
        turned_away.insert(p->host_);
        continue;
      }
      p->slot_ = std::move(slot);
      p->queued_ = false;
      if (p->wake_) woken.push_back(p->wake_);
      line_.erase(best);
    }
  }
  for (auto& w : woken) w->wake();
}

boost::asio::awaitable<std::shared_ptr<ConnectionSlot>> WaitingLine::wait(std::shared_ptr<Place> place,
                                                                          std::function<bool()> cancelled) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto wake = std::make_shared<async_runtime::Wakeup>(co_await boost::asio::this_coro::executor);
  const std::int64_t deadline = clock_->monotonic_ms() + limits_.wait.count();
  {
    std::lock_guard lock(mutex_);
    place->wake_ = wake;
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (place->slot_) co_return std::move(place->slot_);
      if (!place->queued_) co_return nullptr;
    }
    const std::int64_t left = deadline - clock_->monotonic_ms();
    if (left <= 0 || (cancelled && cancelled())) break;
    auto woken = wake->wait();
    auto nap = clock_->sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, limits_.retry.count())));
    auto first = co_await (std::move(woken) || std::move(nap));
    if (first.index() == 0 && !std::get<0>(first)) break;  // the runtime is going
    if (first.index() == 1) hand_over(true);
  }
  std::shared_ptr<ConnectionSlot> late;
  {
    std::lock_guard lock(mutex_);
    if (place->queued_) line_.remove(place.get());
    place->queued_ = false;
    late = std::move(place->slot_);
  }
  // Handed over as the wait ran out: it is taken after all.
  if (late && !(cancelled && cancelled())) co_return late;
  if (late) leave(late);
  co_return nullptr;
}

void WaitingLine::leave(const std::shared_ptr<ConnectionSlot>& slot) {
  gate_->leave(slot);
  hand_over(false);
}

std::size_t WaitingLine::waiting() const {
  std::lock_guard lock(mutex_);
  return line_.size();
}

}  // namespace pn::transports::lan
