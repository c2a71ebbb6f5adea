#include "services/control/engine/mirror.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <utility>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::control {

namespace {

asio::awaitable<bool> was_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The outcome of one send on one wire, stored by whichever side finishes first.
struct SendAttempt {
  std::mutex mutex;
  std::optional<Status> result;
  async_runtime::Notify done;
};

enum class AttemptEnd { Done, TimedOut, Cancelled };

}  // namespace

// A receive running on one wire's transport. Its outcome lands here (under
// "mirror wires lock") while the entry still holds it.
struct MirrorEngine::WireRecv {
  std::shared_ptr<async_runtime::DetachedOp> op;
  std::optional<Result<ControlMessage>> outcome;
  std::uint64_t done_seq = 0;
  // Set once the entry gave this transport up: what it still holds is handed
  // over when the receive ends.
  ControlTransportHandle given_up;
};

MirrorEngine::MirrorEngine(std::shared_ptr<Clock> clock, ControlWireKind kind, ControlTransportHandle transport)
    : clock_(std::move(clock)) {
  wires_.lock()->push_back(Wire{{}, std::move(transport), true, kind, nullptr});
}

std::shared_ptr<MirrorEngine> MirrorEngine::create(std::shared_ptr<Clock> clock, ControlWireKind kind,
                                                   ControlTransportHandle transport) {
  return std::shared_ptr<MirrorEngine>(new MirrorEngine(std::move(clock), kind, std::move(transport)));
}

std::shared_ptr<MirrorEngine> MirrorEngine::open_for_session(std::shared_ptr<Clock> clock, ControlWireKind kind,
                                                             ControlTransportHandle transport,
                                                             const SessionId16& session_id,
                                                             std::shared_ptr<ActiveWireSink> record,
                                                             ActiveWireCallback on_active,
                                                             const RegistrationStep& register_engine) {
  auto engine = create(std::move(clock), kind, std::move(transport));
  engine->set_active_wire_listener(encoding::to_hex(session_id),
                                   [record = std::move(record), cb = std::move(on_active)](const std::string& key,
                                                                                           ControlWireKind k) {
                                     if (record) record->record_active_wire(key, k);
                                     if (cb) cb(key, k);
                                   });
  if (register_engine) register_engine(engine);
  return engine;
}

MirrorEngine::~MirrorEngine() {
  // Receives still running on the wires stop with the engine.
  auto wires = wires_.lock();
  for (auto& w : *wires)
    if (w.pending && w.pending->op) w.pending->op->cancel();
  for (auto& r : orphans_)
    if (r->op) r->op->cancel();
}

void MirrorEngine::prune_marks(Wire& w, std::int64_t now) const {
  // A mark in the future of the clock has no age to compare; it stays.
  std::erase_if(w.failure_marks, [&](std::int64_t mark) { return mark <= now && now - mark > kFailureMarkWindow.count(); });
}

std::optional<MirrorEngine::Picked> MirrorEngine::pick_active_wire() {
  std::optional<Picked> chosen;
  std::size_t previous = 0;
  {
    auto wires = wires_.lock();
    const auto now = clock_->monotonic_ms();
    for (auto& w : *wires) prune_marks(w, now);

    previous = active_.load();
    const bool current_alive = previous < wires->size() && (*wires)[previous].alive;
    const auto kind_at = [&](std::size_t i) { return (*wires)[i].kind; };

    // The later entry wins a tie of kinds.
    std::optional<std::size_t> best_healthy;
    std::optional<std::size_t> best_alive;
    for (std::size_t i = 0; i < wires->size(); ++i) {
      const auto& w = (*wires)[i];
      if (!w.alive) continue;
      if (!best_alive || w.kind >= kind_at(*best_alive)) best_alive = i;
      if (w.failure_marks.size() <= 1 && (!best_healthy || w.kind >= kind_at(*best_healthy))) best_healthy = i;
    }

    std::optional<std::size_t> pick;
    if (best_healthy) {
      pick = current_alive && kind_at(previous) >= kind_at(*best_healthy) ? previous : *best_healthy;
    } else {
      pick = current_alive ? std::optional<std::size_t>(previous) : best_alive;
    }
    if (!pick) return std::nullopt;
    active_.store(*pick);
    chosen = Picked{*pick, (*wires)[*pick].transport, kind_at(*pick)};
  }
  if (chosen->index != previous) {
    // Called after the lock is released: the callback takes locks of its own.
    std::optional<Listener> listener = *listener_.lock();
    if (listener) listener->callback(listener->key, chosen->kind);
  }
  return chosen;
}

void MirrorEngine::mark_dead(std::size_t index, std::string_view reason, const ControlTransport* transport) {
  std::optional<ControlWireKind> kind;
  {
    auto wires = wires_.lock();
    if (index >= wires->size()) return;
    auto& w = (*wires)[index];
    // The entry got a new transport since: the failure was the old one's.
    if (transport && w.transport.get() != transport) return;
    w.alive = false;
    w.failure_marks.push_back(clock_->monotonic_ms());
    kind = w.kind;
  }
  log::debug(log_targets::wire_mirror, "control wire marked dead: {}: {}", wire_kind_name(*kind), reason);
}

void MirrorEngine::record_activity(std::size_t index) {
  auto s = silence_.lock();
  *s = Silence{index, clock_->monotonic_ms()};
}

std::int64_t MirrorEngine::silence_deadline(std::size_t index, std::chrono::milliseconds timeout) {
  auto s = silence_.lock();
  if (!s->last_activity || s->index != index) *s = Silence{index, clock_->monotonic_ms()};
  return *s->last_activity + timeout.count();
}

bool MirrorEngine::has_alternative_live_wire(std::size_t index) {
  auto wires = wires_.lock();
  for (std::size_t i = 0; i < wires->size(); ++i)
    if (i != index && (*wires)[i].alive) return true;
  return false;
}

std::chrono::milliseconds MirrorEngine::black_hole_timeout() { return is_ble() ? kBlackHoleTimeoutBle : kBlackHoleTimeout; }

void MirrorEngine::add_wire(ControlTransportHandle transport) {
  {
    auto wires = wires_.lock();
    if (wires->size() >= kMaxMirrorWires) return;
    wires->push_back(Wire{{}, std::move(transport), true, ControlWireKind::Lan, nullptr});
  }
  wires_changed_.notify_all();
}

bool MirrorEngine::replace_or_add_wire(ControlWireKind kind, ControlTransportHandle transport) {
  std::shared_ptr<WireRecv> abandoned;
  ControlTransportHandle released;
  bool taken = false;
  {
    auto wires = wires_.lock();
    const auto active = active_.load();
    for (std::size_t i = 0; i < wires->size(); ++i) {
      auto& w = (*wires)[i];
      if (w.kind != kind || (i == active && w.alive)) continue;
      prune_marks(w, clock_->monotonic_ms());
      released = std::exchange(w.transport, std::move(transport));
      abandoned = std::move(w.pending);
      w.alive = true;
      w.read_behind = false;
      taken = true;
      // Every line the old transport took and nobody received goes to the
      // next receives, in the order taken: the one its receive already
      // brought in, then those it still holds. A receive still running there
      // hands over what it brings and what is left when it ends.
      if (abandoned && abandoned->outcome) {
        if (*abandoned->outcome) carried_.push_back(CarriedLine{abandoned->done_seq, std::move(**abandoned->outcome)});
        abandoned.reset();
      } else if (abandoned) {
        abandoned->given_up = released;
        orphans_.push_back(abandoned);
      }
      if (released) carry_unread(*released);
      break;
    }
    if (!taken && wires->size() < kMaxMirrorWires) {
      wires->push_back(Wire{{}, std::move(transport), true, kind, nullptr});
      taken = true;
    }
  }
  // The old transport's receive belongs to a wire given up on.
  if (abandoned && abandoned->op) abandoned->op->cancel();
  released.reset();
  if (taken) wires_changed_.notify_all();
  return taken;
}

void MirrorEngine::carry_unread(ControlTransport& transport) {
  for (auto& line : transport.take_unread()) carried_.push_back(CarriedLine{++receive_seq_, std::move(line)});
}

void MirrorEngine::set_active_wire_listener(std::string key, ActiveWireCallback callback) {
  auto listener = listener_.lock();
  *listener = Listener{std::move(key), std::move(callback)};
}

std::size_t MirrorEngine::wire_count() { return wires_.lock()->size(); }

std::optional<ControlWireKind> MirrorEngine::best_live_kind() {
  auto wires = wires_.lock();
  std::optional<ControlWireKind> best;
  for (const auto& w : *wires)
    if (w.alive && (!best || w.kind > *best)) best = w.kind;
  return best;
}

ControlWireKind MirrorEngine::active_kind() {
  auto wires = wires_.lock();
  const auto i = active_.load();
  return i < wires->size() ? (*wires)[i].kind : ControlWireKind::Ble;
}

std::vector<std::string> MirrorEngine::live_wire_kinds(const std::vector<std::weak_ptr<MirrorEngine>>& engines) {
  std::vector<std::string> kinds;
  for (const auto& weak : engines) {
    auto engine = weak.lock();
    if (!engine) continue;
    auto wires = engine->wires_.lock();
    for (const auto& w : *wires)
      if (w.alive) kinds.emplace_back(wire_kind_name(w.kind));
  }
  return kinds;
}

bool MirrorEngine::is_ble() const {
  auto wires = wires_.lock();
  for (const auto& w : *wires)
    if (w.transport && w.transport->is_ble()) return true;
  return false;
}

bool MirrorEngine::kept_past_session() const {
  auto wires = wires_.lock();
  bool any = false;
  for (const auto& w : *wires) {
    if (!w.alive) continue;
    if (!w.transport || !w.transport->kept_past_session()) return false;
    any = true;
  }
  return any;
}

void MirrorEngine::release_kept_links() {
  std::vector<ControlTransportHandle> wires;
  {
    auto held = wires_.lock();
    for (const auto& w : *held)
      if (w.transport) wires.push_back(w.transport);
  }
  for (auto& t : wires) t->release_kept_links();
}

bool MirrorEngine::is_lan() const {
  auto wires = wires_.lock();
  if (wires->empty()) return false;
  for (const auto& w : *wires)
    if (!w.transport || !w.transport->is_lan()) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Send

namespace {

// One send on one wire, run apart from the waiting caller so that a wire
// that never answers (nor notices a cancellation) cannot hold the caller.
asio::awaitable<std::pair<AttemptEnd, Status>> send_once(Clock& clock, ControlTransportHandle transport,
                                                         ControlMessage message, std::optional<std::int64_t> deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<SendAttempt>();
  const auto ticket = attempt->done.arm();
  auto op = async_runtime::spawn_detached(ex, send_boxed(std::move(transport), std::move(message)),
                                          [attempt](Status s) {
                                            {
                                              std::lock_guard lock(attempt->mutex);
                                              attempt->result = std::move(s);
                                            }
                                            attempt->done.notify_all();
                                          });
  if (deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto race = attempt->done.wait(ticket) || clock.sleep_until(*deadline);
    co_await std::move(race);
  } else {
    co_await attempt->done.wait(ticket);
  }
  {
    std::lock_guard lock(attempt->mutex);
    if (attempt->result) co_return std::pair{AttemptEnd::Done, std::move(*attempt->result)};
  }
  op->cancel();
  if (co_await was_cancelled()) co_return std::pair{AttemptEnd::Cancelled, Status{}};
  co_return std::pair{AttemptEnd::TimedOut, Status{}};
}

}  // namespace

asio::awaitable<Status> MirrorEngine::send(const ControlMessage& message) {
  const auto self = shared_from_this();
  auto picked = pick_active_wire();
  if (!picked) co_return fail(ErrorKind::Transport, std::string(kMirrorNoLiveWire));
  for (;;) {
    std::optional<std::int64_t> deadline;
    if (has_alternative_live_wire(picked->index)) deadline = clock_->monotonic_ms() + black_hole_timeout().count();
    auto [end, status] = co_await send_once(*clock_, picked->transport, message, deadline);
    if (end == AttemptEnd::Cancelled) co_return fail(PnError::cancelled());
    if (end == AttemptEnd::TimedOut) {
      // The hung send may still finish on that wire (not every wire heeds a
      // cancellation): retire the wire before the line goes out again.
      picked->transport->close();
      status = fail(ErrorKind::Transport, std::string(kMirrorSendBlackHoled));
    }
    if (status) co_return status;
    const PnError error = status.error();
    mark_dead(picked->index, "send: " + error.display(), picked->transport.get());
    picked = pick_active_wire();
    if (!picked) co_return fail(error);
  }
}

// ---------------------------------------------------------------------------
// Receive

void MirrorEngine::ensure_receive(std::size_t index, const asio::any_io_executor& ex) {
  auto receive = std::make_shared<WireRecv>();
  ControlTransportHandle transport;
  {
    auto wires = wires_.lock();
    if (index >= wires->size()) return;
    auto& w = (*wires)[index];
    if (w.pending) return;
    w.pending = receive;
    transport = w.transport;
  }
  // Spawned with no lock held: the receive may start, and even finish, at once.
  auto op = async_runtime::spawn_detached(ex, recv_boxed(std::move(transport)),
                                          [weak = weak_from_this(), receive](Result<ControlMessage> outcome) {
                                            if (auto self = weak.lock()) self->on_receive_done(receive, std::move(outcome));
                                          });
  bool still_held = false;
  {
    auto wires = wires_.lock();
    for (const auto& w : *wires) still_held = still_held || w.pending == receive;
    if (still_held) receive->op = op;
  }
  // The entry got a new transport meanwhile: this receive has nobody to serve.
  if (!still_held) op->cancel();
}

void MirrorEngine::read_behind(std::size_t index, const asio::any_io_executor& ex) {
  std::vector<std::size_t> behind;
  {
    auto wires = wires_.lock();
    if (index < wires->size()) (*wires)[index].read_behind = true;
    for (std::size_t i = 0; i < wires->size(); ++i)
      if (i != index && (*wires)[i].alive && (*wires)[i].read_behind && !(*wires)[i].pending) behind.push_back(i);
  }
  for (auto i : behind) ensure_receive(i, ex);
}

void MirrorEngine::on_receive_done(const std::shared_ptr<WireRecv>& receive, Result<ControlMessage> outcome) {
  // Released after the lock: it may be the old transport's last handle.
  ControlTransportHandle given_up;
  {
    auto wires = wires_.lock();
    bool held = false;
    for (const auto& w : *wires) held = held || w.pending == receive;
    if (!held) {
      // The wire got a new transport meanwhile: keep the line the old one
      // brought in and those it still holds; its failure speaks of nothing
      // still held.
      const auto orphan = std::find(orphans_.begin(), orphans_.end(), receive);
      if (orphan == orphans_.end()) return;
      orphans_.erase(orphan);
      given_up = std::move(receive->given_up);
      if (outcome) carried_.push_back(CarriedLine{++receive_seq_, std::move(*outcome)});
      if (given_up) carry_unread(*given_up);
    } else {
      receive->outcome = std::move(outcome);
      receive->done_seq = ++receive_seq_;
    }
  }
  receive_done_.notify_all();
}

std::optional<Result<ControlMessage>> MirrorEngine::take_outcome(std::size_t index) {
  auto wires = wires_.lock();
  if (index >= wires->size()) return std::nullopt;
  auto& w = (*wires)[index];
  if (!w.pending || !w.pending->outcome) return std::nullopt;
  auto outcome = std::move(*w.pending->outcome);
  w.pending.reset();
  return outcome;
}

std::optional<ControlMessage> MirrorEngine::take_stray_line(std::size_t index) {
  auto wires = wires_.lock();
  // Only lines taken before what the receive wire itself holds.
  auto limit = std::numeric_limits<std::uint64_t>::max();
  if (index < wires->size() && (*wires)[index].pending && (*wires)[index].pending->outcome)
    limit = (*wires)[index].pending->done_seq;
  std::optional<std::size_t> earliest;
  std::optional<std::size_t> carried;
  for (std::size_t i = 0; i < carried_.size(); ++i)
    if (carried_[i].seq < limit && (!carried || carried_[i].seq < carried_[*carried].seq)) carried = i;
  for (std::size_t i = 0; i < wires->size(); ++i) {
    auto& w = (*wires)[i];
    if (i == index || !w.pending || !w.pending->outcome) continue;
    if (w.pending->done_seq > limit) continue;
    if (!*w.pending->outcome) {
      // An alive wire keeps its failure until it is read from again; a dead
      // one has nothing more to say.
      if (!w.alive) w.pending.reset();
      continue;
    }
    if (!earliest || w.pending->done_seq < (*wires)[*earliest].pending->done_seq) earliest = i;
  }
  if (carried && (!earliest || carried_[*carried].seq < (*wires)[*earliest].pending->done_seq)) {
    auto line = std::move(carried_[*carried].line);
    carried_.erase(carried_.begin() + static_cast<std::ptrdiff_t>(*carried));
    return line;
  }
  if (!earliest) return std::nullopt;
  auto& w = (*wires)[*earliest];
  auto line = std::move(**w.pending->outcome);
  w.pending.reset();
  return line;
}

asio::awaitable<Result<ControlMessage>> MirrorEngine::recv() {
  using namespace asio::experimental::awaitable_operators;
  const auto self = shared_from_this();
  const auto ex = co_await asio::this_coro::executor;
  auto picked = pick_active_wire();
  if (!picked) co_return fail(ErrorKind::Transport, std::string(kMirrorNoLiveWire));
  std::size_t rx = picked->index;

  for (;;) {
    // One wait cycle on the receive wire.
    const auto changed = wires_changed_.arm();
    ensure_receive(rx, ex);
    read_behind(rx, ex);
    std::optional<std::int64_t> deadline;
    if (!has_alternative_live_wire(rx)) {
      record_activity(rx);
    } else {
      deadline = silence_deadline(rx, black_hole_timeout());
    }

    for (;;) {  // waits within the cycle; a break starts the next one
      const auto received = receive_done_.arm();
      // a line that another wire, or the entry's old transport, took first
      if (auto stray = take_stray_line(rx)) co_return std::move(*stray);
      // (a) the receive wire spoke
      if (auto outcome = take_outcome(rx)) {
        if (*outcome) {
          record_activity(rx);
          co_return std::move(**outcome);
        }
        const PnError error = outcome->error();
        // An unreadable line ends this receive; the wire itself still works.
        if (error.kind() == ErrorKind::Protocol) co_return fail(error);
        mark_dead(rx, "recv: " + error.display());
        auto next = pick_active_wire();
        if (!next) co_return fail(error);
        rx = next->index;
        break;
      }
      // (b) the wires changed
      if (wires_changed_.fired_since(changed)) {
        if (auto next = pick_active_wire()) rx = next->index;
        break;
      }
      // (c) dead air
      if (deadline && clock_->monotonic_ms() >= *deadline) {
        mark_dead(rx, kMirrorDeadAir);
        auto next = pick_active_wire();
        if (!next) co_return fail(ErrorKind::Transport, std::string(kMirrorRecvBlackHoled));
        rx = next->index;
        break;
      }

      auto wakeup = std::make_shared<async_runtime::Wakeup>(ex);
      wires_changed_.subscribe(changed, wakeup);
      receive_done_.subscribe(received, wakeup);
      if (deadline) {
        auto race = wakeup->wait() || clock_->sleep_until(*deadline);
        co_await std::move(race);
      } else {
        co_await wakeup->wait();
      }
      if (co_await was_cancelled()) co_return fail(PnError::cancelled());
    }
  }
}

}  // namespace pn::control
